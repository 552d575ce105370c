#include "registry/json_writer.hpp"

#include <gtest/gtest.h>

#include "registry/json_reader.hpp"

TEST(FormatDouble, MatchesPythonRepr) {
  const struct {
    double number;
    const char* repr;
  } cases[] = {
      {1.0, "1.0"},          {-0.0, "-0.0"},     {0.5, "0.5"},       {1.5e-3, "0.0015"},
      {1e-4, "0.0001"},      {1e-5, "1e-05"},    {1.25e-7, "1.25e-07"}, {123.456, "123.456"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {0.1, "0.1"},
      {2.5e16, "2.5e+16"},   {1234567890123456.0, "1234567890123456.0"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.number), c.repr);
}

// How list and status show a member that is not a string: on one line, with
// every number as the registry's writer writes it.
TEST(FormatJsonLine, WritesNumbersAsTheRegistryDoesOnOneLine) {
  const struct {
    const char* json;
    const char* line;
  } cases[] = {
      {"2.5", "2.5"},
      {"1E2", "100.0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[1.5, {\"x\": 1e300, \"\\u00e9\": null}, [], {}]", "[1.5, {\"x\": 1e+300, \"\\u00e9\": null}, [], {}]"},
      {"\"a\\nb\"", "\"a\\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_line(parse_json(c.json, "test")), c.line) << c.json;
}

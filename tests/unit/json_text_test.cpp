/*
 * Checks the registry's JSON text both ways: format_double alone on doubles, and parse_json
 * followed by format_json, so that results are compared as text.
 */
#include "registry/json_text.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"

TEST(FormatDouble, MatchesPythonRepr) {
  // The switches to exponent form lie between neighbouring cases: 1e15 is written out in full but
  // 1e16 is not, and likewise 0.0001 and 1e-05.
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

TEST(ParseJson, RefusesWhatIsNotJsonWithAFailure) {
  const char* bad[] = {"", "{", "{\"a\":}", "{\"a\":1,}", "\"\xff\"", "[1] x", "{'a':1}", "NaN"};
  for (const char* text : bad) EXPECT_THROW(parse_json(text, "test"), Failure) << text;
}

TEST(ParseJson, LastDuplicateWinsAtTheFirstPlace) {
  EXPECT_EQ(format_json(parse_json(R"({"b": 1, "a": 2, "b": 3})", "test")), "{\n  \"b\": 3,\n  \"a\": 2\n}");
}

TEST(ParseJson, AcceptsDeepNestingWithinTheLimitAndRefusesBeyond) {
  // 5000 levels, 10000 brackets; writing the value back shows that format_json copes with that
  // depth too.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_NO_THROW(format_json(parse_json(deep, "test")));
  const std::string deeper = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_THROW(parse_json(deeper, "test"), Failure);
}

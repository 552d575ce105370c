#include "registry/json_reader.hpp"
#include "registry/json_writer.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"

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

// Written back as Python's json.dumps writes them: integers with all their
// digits, whatever their size; doubles in their shortest form.
TEST(ParseJson, NumbersKeepTheirValueThroughARoundTrip) {
  const char* numbers[] = {
      "123456789012345678901234567890", "-9223372036854775809", "18446744073709551616",
      "-9223372036854775808", "18446744073709551615", "0", "-0.0", "1e+300", "1e999",
      "-1234567890123456789012345678901234567890123456789012345678901234567890",
  };
  for (const char* number : numbers) {
    const std::string text = std::string("[\n  ") + number + "\n]";
    EXPECT_EQ(format_json(parse_json(text, "test")), text);
  }
  EXPECT_EQ(format_json(parse_json("[1E2, 1.0e1]", "test")), "[\n  100.0,\n  10.0\n]");
}

TEST(ParseJson, RefusesWhatIsNotJsonWithAFailure) {
  const char* bad[] = {"", "{", "{\"a\":}", "{\"a\":1,}", "\"\xff\"", "[1] x", "{'a':1}", "NaN"};
  for (const char* text : bad) EXPECT_THROW(parse_json(text, "test"), Failure) << text;
}

TEST(ParseJson, LastDuplicateWinsAtTheFirstPlace) {
  EXPECT_EQ(format_json(parse_json(R"({"b": 1, "a": 2, "b": 3})", "test")), "{\n  \"b\": 3,\n  \"a\": 2\n}");
}

TEST(ParseJson, AcceptsNestingUpToTheLimitAndRefusesDeeper) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(format_json(parse_json(nested(1000), "test")));
  EXPECT_THROW(parse_json(nested(1001), "test"), Failure);
  EXPECT_THROW(parse_json(nested(200000), "test"), Failure);
}

// The registry is parsed as the file is read, 64 KiB at a time, so any byte
// may be the last of a piece: inside a multibyte character, an escape, a
// number or a literal.
TEST(JsonReader, GivesTheSameValueOrFailureWhereverTheTextIsSplit) {
  const std::string texts[] = {
      "{\"サーバー\": {\"cfg\": \"/home/鈴鹿/😀\\u3042\\ud83d\\ude00\\n\", \"n\": [-12, 0.1, 2.5e-7, "
      "18446744073709551615, 123456789012345678901234567890, true, false, null]}}  \n",
      "[1] x", "{\"a\": 1,}", "\"\xe3\x81\"", "{\"a\": 12", "",
  };
  for (const std::string& text : texts) {
    std::string whole;
    try {
      whole = format_json(parse_json(text, "test"));
    } catch (const Failure& failure) {
      whole = failure.what();
    }
    for (size_t split = 0; split <= text.size(); ++split) {
      std::string pieces;
      try {
        JsonReader reader("test");
        reader.read(std::string_view(text).substr(0, split));
        reader.read(std::string_view(text).substr(split));
        pieces = format_json(reader.finish());
      } catch (const Failure& failure) {
        pieces = failure.what();
      }
      EXPECT_EQ(pieces, whole) << "text " << text << " split at " << split;
    }
  }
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

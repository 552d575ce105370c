#include "registry/json_reader.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"
#include "registry/json_writer.hpp"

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

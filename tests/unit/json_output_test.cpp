#include "commands/json_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "registry/json_reader.hpp"
#include "utf8.hpp"

// What --json prints for values as the registry reader gives them: the same
// values when read back, big integers as numbers, and no control character
// that a terminal could act on left raw.
TEST(JsonText, WritesRegistryValuesAsJsonWithEveryControlCharacterEscaped) {
  const struct {
    const char* registry_text;
    const char* printed;
  } cases[] = {
      {R"({"a": "plain", "b": true, "c": null, "d": [1, -2.5, 1e300]})",
       R"({"a":"plain","b":true,"c":null,"d":[1,-2.5,1e+300]})"},
      // Integers beyond 64 bits, alone and nested, keep all their digits.
      {R"({"n": 123456789012345678901234567890, "m": [-99999999999999999999, {"k": 18446744073709551616}]})",
       R"({"n":123456789012345678901234567890,"m":[-99999999999999999999,{"k":18446744073709551616}]})"},
      // C0 controls as JSON escapes them; DEL and C1 (U+0085, U+009B) too.
      {R"({"t": "a\u001b[2Jb\n\t\u007f\u0085\u009b"})", R"({"t":"a\u001b[2Jb\n\t\u007f\u0085\u009b"})"},
      // Everything else as it is: U+00A0 shares its first byte with C1.
      {R"({"j": "鈴鹿 \u00a0é😀", "鍵": "\""})", "{\"j\":\"鈴鹿 \u00a0é😀\",\"鍵\":\"\\\"\"}"},
  };
  for (const auto& c : cases) {
    const std::string printed = json_text(parse_json(c.registry_text, "test"), BigIntegers::marked);
    EXPECT_EQ(printed, c.printed) << c.registry_text;
    // What is printed reads back as what was printed from.
    EXPECT_EQ(json_text(parse_json(printed, "test"), BigIntegers::marked), c.printed);
  }
}

// A document of what runs holds whatever bytes other users chose: a process
// name that begins with the registry's big-integer mark, or is no UTF-8 at
// all, is a string like any other, and the document stays valid UTF-8 JSON
// with its every member.
TEST(JsonText, StringsFromOutsideAreTextWhateverTheirBytes) {
  const struct {
    std::string name;
    const char* printed;
  } cases[] = {
      {"\xff" "123", R"({"name":"\ufffd123","pid":7})"},
      {"\xff", R"({"name":"\ufffd","pid":7})"},
      {"a\xc3(\xe9\x88", R"({"name":"a\ufffd(\ufffd\ufffd","pid":7})"},
      {"\x1b]52;c;x\x07\xc2\x9b", R"({"name":"\u001b]52;c;x\u0007\u009b","pid":7})"},
  };
  for (const auto& c : cases) {
    const std::string printed = json_text(boost::json::object{{"name", c.name}, {"pid", 7}});
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(is_valid_utf8(printed));
    EXPECT_NO_THROW(parse_json(printed, "test"));
  }
}

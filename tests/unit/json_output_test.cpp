#include "commands/json_output.hpp"

#include <gtest/gtest.h>

#include "registry/json_reader.hpp"

// What --json prints for values as the registry reader gives them: the same
// values when read back, big integers as numbers, and no control character
// that a terminal could act on left raw.
TEST(JsonText, WritesRegistryValuesAsJsonWithEveryControlCharacterEscaped) {
  const struct {
    const char* registry_text;
    const char* printed;
  } cases[] = {
      {R"({"a": "plain", "b": true, "c": null, "d": [1, -2.5]})", R"({"a":"plain","b":true,"c":null,"d":[1,-2.5E0]})"},
      // Integers beyond 64 bits, alone and nested, keep all their digits.
      {R"({"n": 123456789012345678901234567890, "m": [-99999999999999999999, {"k": 18446744073709551616}]})",
       R"({"n":123456789012345678901234567890,"m":[-99999999999999999999,{"k":18446744073709551616}]})"},
      // C0 controls as JSON escapes them; DEL and C1 (U+0085, U+009B) too.
      {R"({"t": "a\u001b[2Jb\n\t\u007f\u0085\u009b"})", R"({"t":"a\u001b[2Jb\n\t\u007f\u0085\u009b"})"},
      // Everything else as it is: U+00A0 shares its first byte with C1.
      {R"({"j": "鈴鹿 \u00a0é😀", "鍵": "\""})", "{\"j\":\"鈴鹿 \u00a0é😀\",\"鍵\":\"\\\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(parse_json(c.registry_text, "test")), c.printed) << c.registry_text;
    // What is printed reads back as what was printed from.
    EXPECT_EQ(json_text(parse_json(json_text(parse_json(c.registry_text, "test")), "test")), c.printed);
  }
}

#pragma once
#include <optional>
#include <string>
#include <string_view>

struct Utf8Char {
  char32_t code_point;
  size_t length;  // in bytes
};

// Decodes the character that starts at text[pos]; nothing when the bytes there
// are not well-formed UTF-8 (overlong forms and surrogates included).
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends.
std::string trim_unicode_space(std::string_view text);

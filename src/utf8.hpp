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

// The text with every control character made visible: each C0 control but
// tab, DEL and each C1 control (U+0080 to U+009F) is written as \xHH, the
// hex of its code point in lower case, as is each byte that is not part of
// well-formed UTF-8. Everything else, a backslash included, is kept as it
// is. For text from outside (file contents, other users' command lines)
// before it reaches a terminal, where such characters could move the cursor,
// rewrite the screen or talk to the terminal itself.
std::string escape_control(std::string_view text);

// escape_control for text that arrives in pieces, such as a log as a
// follower prints it, and that is shown as lines: line feeds are kept. A
// character cut in two between pieces is held back until its end comes, so
// that it is not taken for stray bytes.
class OutputEscaper {
 public:
  // The escaped text of everything up to the last whole character so far.
  std::string feed(std::string_view piece);
  // The bytes still held back, escaped: for the end of the text.
  std::string finish();

 private:
  std::string held_;
};

// How many terminal columns the text takes: East Asian wide characters two,
// combining marks none, everything else one (as the C library's wcwidth in
// a UTF-8 locale counts them). A byte that is not well-formed UTF-8 counts
// as one column.
size_t display_width(std::string_view text);

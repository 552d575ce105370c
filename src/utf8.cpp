#include "utf8.hpp"

#include <locale.h>
#include <wchar.h>

#include <cstdint>

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls but tab, DEL, and the C1 controls.
bool is_escaped_control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

void append_hex_escape(std::string& out, unsigned value) {
  constexpr char DIGITS[] = "0123456789abcdef";
  out += "\\x";
  out += DIGITS[(value >> 4) & 0xF];
  out += DIGITS[value & 0xF];
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (pos + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

std::string trim_unicode_space(std::string_view text) {
  // One walk over the characters, remembering where the first and the last
  // non-space ones are. Text that is not UTF-8 is returned unchanged.
  if (!is_valid_utf8(text)) return std::string(text);
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    Utf8Char c = *decode_utf8(text, pos);
    if (!is_white_space(c.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool keep_line_feeds) {
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) {
      append_hex_escape(out, static_cast<uint8_t>(text[pos]));
      ++pos;
      continue;
    }
    if (is_escaped_control(c->code_point) && !(keep_line_feeds && c->code_point == '\n')) {
      append_hex_escape(out, static_cast<unsigned>(c->code_point));
    } else {
      out.append(text, pos, c->length);
    }
    pos += c->length;
  }
}

// How many bytes at the end of `text` begin a character that is cut off
// there: a lead byte and the continuation bytes that follow it, fewer than
// it needs. 0 when the text ends on a whole character, or on bytes that no
// continuation could make well-formed.
size_t cut_off_tail(std::string_view text) {
  const size_t last = text.size() < 3 ? text.size() : 3;
  for (size_t back = 1; back <= last; ++back) {
    const auto lead = static_cast<uint8_t>(text[text.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string OutputEscaper::feed(std::string_view piece) {
  held_.append(piece);
  const size_t keep = cut_off_tail(held_);
  std::string out;
  out.reserve(held_.size());
  append_escaped(out, std::string_view(held_).substr(0, held_.size() - keep), true);
  held_.erase(0, held_.size() - keep);
  return out;
}

std::string OutputEscaper::finish() {
  std::string out;
  append_escaped(out, held_, true);
  held_.clear();
  return out;
}

namespace {

// A UTF-8 character type for wcwidth, whatever the environment's locale;
// nothing when the C library has none.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

}  // namespace

size_t display_width(std::string_view text) {
  const locale_t locale = utf8_locale();
  const locale_t previous = locale ? uselocale(locale) : locale_t{};
  size_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<Utf8Char> ch = decode_utf8(text, pos);
    if (!ch) {
      ++width;
      ++pos;
      continue;
    }
    const int columns = locale ? wcwidth(static_cast<wchar_t>(ch->code_point)) : 1;
    width += columns < 0 ? 1 : static_cast<size_t>(columns);
    pos += ch->length;
  }
  if (locale) uselocale(previous);
  return width;
}

#include "registry/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "registry/big_integer.hpp"
#include "utf8.hpp"

namespace json = boost::json;

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Stands in for the output string when a text is only measured.
struct LengthCounter {
  size_t length = 0;
  LengthCounter& operator+=(char) {
    ++length;
    return *this;
  }
  LengthCounter& operator+=(std::string_view text) {
    length += text.size();
    return *this;
  }
  void append(size_t count, char) { length += count; }
};

template <class Out>
void append_u_escape(Out& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
}

// The two-character escape that JSON has for the character, if any.
const char* short_escape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

template <class Out>
void append_string(Out& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (const char* escape = short_escape(c)) {
      out += escape;
      ++pos;
      continue;
    }
    if (c >= ' ' && c <= '~') {
      // A run of characters that need no escape goes in at once.
      size_t end = pos + 1;
      while (end < text.size() && text[end] >= ' ' && text[end] <= '~' && text[end] != '"' && text[end] != '\\') ++end;
      out += text.substr(pos, end - pos);
      pos = end;
      continue;
    }
    // Parsed and typed text is checked UTF-8; a stray byte still gets a
    // well-formed escape rather than raw bytes in the file.
    const std::optional<Utf8Char> ch = decode_utf8(text, pos);
    const char32_t cp = ch ? ch->code_point : 0xFFFD;
    pos += ch ? ch->length : 1;
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

template <class Out>
void append_indent(Out& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

template <class Out>
void append_value(Out& out, const json::value& value, int level);

// An object or an array: `{}` or `[]` when empty, else one element per line,
// indented one level deeper, and the closing bracket on a line of its own.
template <class Out, class Elements, class AppendElement>
void append_container(Out& out, const Elements& elements, char open, char close, int level,
                      AppendElement append_element) {
  out += open;
  if (elements.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (const auto& element : elements) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, level + 1);
    append_element(element);
  }
  out += '\n';
  append_indent(out, level);
  out += close;
}

template <class Out>
void append_object(Out& out, const json::object& object, int level) {
  append_container(out, object, '{', '}', level, [&out, level](const json::key_value_pair& member) {
    append_string(out, member.key());
    out += ": ";
    append_value(out, member.value(), level + 1);
  });
}

template <class Out>
void append_array(Out& out, const json::array& array, int level) {
  append_container(out, array, '[', ']', level,
                   [&out, level](const json::value& element) { append_value(out, element, level + 1); });
}

template <class Out>
void append_value(Out& out, const json::value& value, int level) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(value.get_int64()); break;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case json::kind::double_: out += format_double(value.get_double()); break;
    case json::kind::string:
      if (is_big_integer(value)) {
        out += big_integer_digits(value);
      } else {
        append_string(out, value.get_string());
      }
      break;
    case json::kind::array: append_array(out, value.get_array(), level); break;
    case json::kind::object: append_object(out, value.get_object(), level); break;
  }
}

template <class Out>
void append_value_line(Out& out, const json::value& value) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const json::value& element : value.get_array()) {
      if (!first) out += ", ";
      first = false;
      append_value_line(out, element);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const json::key_value_pair& member : value.get_object()) {
      if (!first) out += ", ";
      first = false;
      append_string(out, member.key());
      out += ": ";
      append_value_line(out, member.value());
    }
    out += '}';
  } else {
    append_value(out, value, 0);
  }
}

// A string as a one-line document shows it: readable UTF-8 as it is, every
// control character a terminal could act on (C0, DEL, C1) as an escape, and
// each byte that is not well-formed UTF-8 as U+FFFD, so that the document
// is valid UTF-8 whatever bytes a string holds.
template <class Out>
void append_compact_string(Out& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (const char* escape = short_escape(c)) {
      out += escape;
      ++pos;
      continue;
    }
    const std::optional<Utf8Char> ch = decode_utf8(text, pos);
    if (!ch) {
      append_u_escape(out, 0xFFFD);
      ++pos;
    } else if (ch->code_point < 0x20 || (ch->code_point >= 0x7F && ch->code_point <= 0x9F)) {
      append_u_escape(out, ch->code_point);
      pos += ch->length;
    } else {
      out += text.substr(pos, ch->length);
      pos += ch->length;
    }
  }
  out += '"';
}

template <class Out>
void append_compact(Out& out, const json::value& value, BigIntegers big_integers) {
  switch (value.kind()) {
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element, big_integers);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const json::key_value_pair& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        append_compact_string(out, member.key());
        out += ':';
        append_compact(out, member.value(), big_integers);
      }
      out += '}';
      return;
    }
    case json::kind::string:
      if (big_integers == BigIntegers::marked && is_big_integer(value)) {
        out += big_integer_digits(value);
      } else {
        append_compact_string(out, value.get_string());
      }
      return;
    default:
      append_value(out, value, 0);
      return;
  }
}

// The text that `write` writes, measured first so that the string is made
// once at its final size instead of growing (and being copied) step by step.
template <class Write>
std::string formatted(const Write& write) {
  LengthCounter counter;
  write(counter);
  std::string out;
  out.reserve(counter.length);
  write(out);
  return out;
}

}  // namespace

std::string format_json(const json::value& value) {
  return formatted([&value](auto& out) { append_value(out, value, 0); });
}

std::string format_json(const json::object& object) {
  return formatted([&object](auto& out) { append_object(out, object, 0); });
}

std::string format_json_line(const json::value& value) {
  return formatted([&value](auto& out) { append_value_line(out, value); });
}

std::string format_json_compact(const json::value& value, BigIntegers big_integers) {
  return formatted([&value, big_integers](auto& out) { append_compact(out, value, big_integers); });
}

std::string format_double(double number) {
  // The shortest digits that read back as the same double, laid out the way
  // Python's repr() does: positional for exponents -4..15, else scientific.
  // JSON has no infinity; a number too large for a double reads back as one.
  if (std::isinf(number)) return number < 0 ? "-1e999" : "1e999";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());

  if (point > -4 && point <= 16) {
    std::string out = sign;
    if (point <= 0) {
      out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= count) {
      out += digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  std::string out = sign + digits.substr(0, 1);
  if (count > 1) out += "." + digits.substr(1);
  const int shown = point - 1;
  out += shown < 0 ? "e-" : "e+";
  const int magnitude = shown < 0 ? -shown : shown;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

#include "registry/json_text.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/json/stream_parser.hpp>

#include "failure.hpp"
#include "utf8.hpp"

namespace json = boost::json;

namespace {

// Deeper nesting is refused as invalid rather than risking the stack.
constexpr std::size_t MAX_NESTING = 10000;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    switch (c) {
      case '"': out += "\\\""; ++pos; continue;
      case '\\': out += "\\\\"; ++pos; continue;
      case '\n': out += "\\n"; ++pos; continue;
      case '\r': out += "\\r"; ++pos; continue;
      case '\t': out += "\\t"; ++pos; continue;
      case '\b': out += "\\b"; ++pos; continue;
      case '\f': out += "\\f"; ++pos; continue;
      default: break;
    }
    if (c >= ' ' && c <= '~') {
      out += c;
      ++pos;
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

void append_indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void append_value(std::string& out, const json::value& value, int level);

void append_object(std::string& out, const json::object& object, int level) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const json::key_value_pair& member : object) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, level + 1);
    append_string(out, member.key());
    out += ": ";
    append_value(out, member.value(), level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += '}';
}

void append_array(std::string& out, const json::array& array, int level) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const json::value& element : array) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, level + 1);
    append_value(out, element, level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += ']';
}

void append_value(std::string& out, const json::value& value, int level) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(value.get_int64()); break;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case json::kind::double_: out += format_double(value.get_double()); break;
    case json::kind::string: append_string(out, value.get_string()); break;
    case json::kind::array: append_array(out, value.get_array(), level); break;
    case json::kind::object: append_object(out, value.get_object(), level); break;
  }
}

}  // namespace

json::value parse_json(std::string_view text, const std::string& origin) {
  json::parse_options options;
  options.max_depth = MAX_NESTING;
  json::stream_parser parser(json::storage_ptr(), options);
  boost::system::error_code error;
  parser.write(text.data(), text.size(), error);
  if (!error) parser.finish(error);
  if (error) throw Failure(origin + ": not valid JSON: " + error.message());
  return parser.release();
}

std::string format_json(const json::value& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

std::string format_double(double number) {
  // The shortest digits that read back as the same double, laid out the way
  // Python's repr() does: positional for exponents -4..15, else scientific.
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

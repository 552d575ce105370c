#include "registry/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "failure.hpp"
#include "registry/huge_page_memory.hpp"
#include "utf8.hpp"

namespace json = boost::json;

namespace {

// Deeper nesting is refused as invalid: the writer recurses once per level,
// and this keeps it far from the end of any stack (sanitizer builds included).
constexpr std::size_t MAX_NESTING = 1000;
// The first block of a parsed value's memory; later blocks double in size.
constexpr std::size_t INITIAL_BLOCK = 4096;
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

template <class Out>
void append_string(Out& out, std::string_view text) {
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

template <class Out>
void append_object(Out& out, const json::object& object, int level) {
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

template <class Out>
void append_array(Out& out, const json::array& array, int level) {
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

template <class Out>
void append_value(Out& out, const json::value& value, int level) {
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

// Builds the parsed value the way Boost.JSON's own parser does, except for
// numbers with a fraction or an exponent: Boost.JSON 1.81 converts those with
// an error of up to one unit in the last place, so a double written back in
// its shortest form could read back as a neighbouring one. std::from_chars
// rounds correctly; out of range (1e999, 1e-999) Boost's infinity or zero
// is kept.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The whole value lives in one growing pool of blocks (no allocation per
  // string or record, all given back at once with the value), and large
  // blocks are backed by huge pages.
  ValueBuilder() {
    stack_.reset(json::make_shared_resource<json::monotonic_resource>(INITIAL_BLOCK, huge_page_memory()));
  }
  json::value release() { return stack_.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto result = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (result.ec == std::errc() && result.ptr == number_.data() + number_.size()) d = exact;
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack stack_{huge_page_memory()};
  std::string number_;
};

}  // namespace

struct JsonReader::Parser {
  static json::parse_options options() {
    json::parse_options options;
    options.max_depth = MAX_NESTING;
    return options;
  }

  Parser() : parser(options()) {}
  json::basic_parser<ValueBuilder> parser;
};

JsonReader::JsonReader(std::string origin) : parser_(std::make_unique<Parser>()), origin_(std::move(origin)) {}

JsonReader::~JsonReader() = default;

void JsonReader::read(std::string_view piece) {
  json::error_code error;
  const std::size_t used = parser_->parser.write_some(true, piece.data(), piece.size(), error);
  if (!error && used < piece.size()) error = json::error::extra_data;
  fail_on(error);
}

json::value JsonReader::finish() {
  json::error_code error;
  parser_->parser.write_some(false, nullptr, 0, error);
  fail_on(error);
  return parser_->parser.handler().release();
}

void JsonReader::fail_on(const json::error_code& error) const {
  if (error) throw Failure(origin_ + ": not valid JSON: " + error.message());
}

json::value parse_json(std::string_view text, const std::string& origin) {
  JsonReader reader(origin);
  reader.read(text);
  return reader.finish();
}

std::string format_json(const json::value& value) {
  return formatted([&value](auto& out) { append_value(out, value, 0); });
}

std::string format_json(const json::object& object) {
  return formatted([&object](auto& out) { append_object(out, object, 0); });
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

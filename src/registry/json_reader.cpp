#include "registry/json_reader.hpp"

#include <charconv>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "failure.hpp"
#include "registry/big_integer.hpp"

namespace json = boost::json;

namespace {

// Deeper nesting is refused as invalid: the writer recurses once per level,
// and this keeps it far from the end of any stack (sanitizer builds included).
constexpr std::size_t MAX_NESTING = 1000;
// The first block of a parsed value's memory; later blocks double in size.
constexpr std::size_t INITIAL_BLOCK = 4096;

// Builds the parsed value the way Boost.JSON's own parser does, except for
// integers beyond 64 bits, which are kept as their digits (big_integer.hpp),
// and numbers with a fraction or an exponent: Boost.JSON 1.81 converts those with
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

  // The whole value lives in one growing pool of blocks: no allocation per
  // string or record, and all given back at once with the value.
  ValueBuilder() { stack_.reset(json::make_shared_resource<json::monotonic_resource>(INITIAL_BLOCK)); }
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
    if (number_.find_first_of(".eE") == std::string::npos) {
      // An integer too large for 64 bits: kept with all its digits.
      stack_.push_string(BIG_INTEGER_MARK + number_);
      number_.clear();
      return true;
    }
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
  json::value_stack stack_;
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

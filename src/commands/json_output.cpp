#include "commands/json_output.hpp"

#include <boost/json/serialize.hpp>

#include "console.hpp"
#include "registry/big_integer.hpp"

namespace {

constexpr char DEL = '\x7f';
// UTF-8 encodes U+0080 to U+009F as this byte, then 0x80 to 0x9F.
constexpr unsigned char C1_LEAD = 0xC2;
constexpr unsigned char C1_LAST = 0x9F;
constexpr const char* HEX_DIGITS = "0123456789abcdef";

std::string unicode_escape(unsigned code_point) {
  return std::string("\\u00") + HEX_DIGITS[code_point >> 4] + HEX_DIGITS[code_point & 0xF];
}

}  // namespace

std::string json_text(const boost::json::value& document) {
  // Outside strings the serialized text is ASCII, and a string's own bytes
  // are well-formed UTF-8 (the registry reader and the dialogue check it),
  // where the big-integer mark never occurs: each byte below can only be
  // what it is taken for.
  const std::string serialized = boost::json::serialize(document);
  std::string text;
  text.reserve(serialized.size());
  for (size_t pos = 0; pos < serialized.size(); ++pos) {
    const char c = serialized[pos];
    const unsigned char next = pos + 1 < serialized.size() ? static_cast<unsigned char>(serialized[pos + 1]) : 0;
    if (c == '"' && next == static_cast<unsigned char>(BIG_INTEGER_MARK)) {
      // "<mark>digits" becomes digits; the digits hold no quote.
      const size_t end = serialized.find('"', pos + 2);
      if (end == std::string::npos) break;  // not from the serializer
      text.append(serialized, pos + 2, end - (pos + 2));
      pos = end;
    } else if (c == DEL) {
      text += unicode_escape(0x7F);
    } else if (static_cast<unsigned char>(c) == C1_LEAD && next >= 0x80 && next <= C1_LAST) {
      text += unicode_escape(next);
      ++pos;
    } else {
      text += c;
    }
  }
  return text;
}

void print_json(const boost::json::value& document) { say(json_text(document)); }

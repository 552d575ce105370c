#include "control/direct_server.hpp"

#include <optional>
#include <string_view>

#include "utf8.hpp"

namespace {

constexpr std::string_view REGEX_SPECIALS = "\\^$.|?*+()[]{}";

// pkill matches against a printable copy of each command line: a control
// character shows as '?', and so does each byte of a character that the
// locale can't print (every non-ASCII one in the C locale). Those places
// match any one to n characters; everything else matches literally.
std::string command_line_regex(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == 0x7F) {
      out += '.';
      ++pos;
    } else if (c >= 0x80) {
      const std::optional<Utf8Char> ch = decode_utf8(text, pos);
      const size_t length = ch ? ch->length : 1;
      out += ".{1," + std::to_string(length) + "}";
      pos += length;
    } else {
      if (REGEX_SPECIALS.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
      out += static_cast<char>(c);
      ++pos;
    }
  }
  return out;
}

}  // namespace

Argv direct_command(const ServerRecord& record) {
  return {record_member(record, "acServer"), "-c", record_member(record, "cfg"), "-e",
          record_member(record, "entry")};
}

std::string direct_stop_pattern(const std::string& ac_server, const std::string& cfg, const std::string& entry) {
  return "(^| )" + command_line_regex(ac_server + " -c " + cfg + " -e " + entry) + "$";
}

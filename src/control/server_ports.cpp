/*
 * Turns the INI text into one setting per entry of a fixed key table, so a parsed file gives the
 * same settings in the same order even when the section or a key is absent. A parse error returns
 * before any setting is added. A value that is no port is not an error: its text is kept and its
 * port stays empty.
 */
#include "control/server_ports.hpp"

#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace {

constexpr std::string_view SERVER_SECTION = "SERVER";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr int LARGEST_PORT = 65535;

struct PortKey {
  std::string_view key;
  std::string_view protocol;
};
constexpr PortKey PORT_KEYS[] = {{"UDP_PORT", "UDP"}, {"TCP_PORT", "TCP"}, {"HTTP_PORT", "TCP"}};

// A decimal port number from 1 to 65535, nothing else.
std::optional<int> port_number(const std::string& text) {
  // At most five digits keep the sum below 100000, far from overflow; the price is that a padded
  // "008080" is refused too.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > LARGEST_PORT) return std::nullopt;
  return value;
}

}  // namespace

ServerPorts parse_server_ports(std::string text) {
  ServerPorts result;
  // Files saved by Windows editors often begin with a byte-order mark, which
  // the INI reader would take for part of the first line.
  if (text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0) text.erase(0, UTF8_BOM.size());

  boost::property_tree::ptree tree;
  try {
    std::istringstream stream(text);
    boost::property_tree::read_ini(stream, tree);
  } catch (const boost::property_tree::ini_parser_error& error) {
    result.error = std::to_string(error.line()) + " 行目: " + error.message();
    return result;
  }
  const auto section = tree.get_child_optional(std::string(SERVER_SECTION));
  for (const PortKey& key : PORT_KEYS) {
    PortSetting setting;
    setting.key = key.key;
    setting.protocol = key.protocol;
    if (section) {
      // Read as text rather than as a number, so that "80a" still counts as present and can be
      // shown, only without a port.
      const auto value = section->get_optional<std::string>(std::string(key.key));
      if (value) {
        setting.present = true;
        setting.text = *value;
        setting.port = port_number(*value);
      }
    }
    result.settings.push_back(std::move(setting));
  }
  return result;
}

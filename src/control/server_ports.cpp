/*
 * Looks up each key of PORT_KEYS in the [SERVER] section and judges its value with port_value. On
 * success the result holds one setting per key in table order, even when the section or the key is
 * missing, while a parse error leaves the settings empty.
 */
#include "control/server_ports.hpp"

namespace {

constexpr int LARGEST_PORT = 65535;

struct PortKey {
  std::string_view key;
  std::string_view protocol;
};
constexpr PortKey PORT_KEYS[] = {{"UDP_PORT", "UDP"}, {"TCP_PORT", "TCP"}, {"HTTP_PORT", "TCP"}};

}  // namespace

PortValue port_value(std::string_view text) {
  if (text.empty()) return {PortValue::Fault::not_decimal, 0};
  long value = 0;
  for (const char c : text) {
    // A bad character is reported even after the value has passed the limit: 99999x is
    // not_decimal, while 99999 is out_of_range.
    if (c < '0' || c > '9') return {PortValue::Fault::not_decimal, 0};
    // Past the largest port it stays there: the digits still count.
    if (value <= LARGEST_PORT) value = value * 10 + (c - '0');
  }
  if (value < 1 || value > LARGEST_PORT) return {PortValue::Fault::out_of_range, 0};
  return {PortValue::Fault::none, static_cast<int>(value)};
}

ServerPorts server_ports(const IniText& cfg) {
  ServerPorts result;
  result.error = cfg.error;
  if (!cfg.error.empty()) return result;
  const IniSection* section = cfg.section(SERVER_SECTION);
  for (const PortKey& key : PORT_KEYS) {
    PortSetting setting;
    setting.key = key.key;
    setting.protocol = key.protocol;
    // A value that is no port still counts as present and keeps its text; only `port` stays empty.
    if (const std::string* value = section ? section->value(key.key) : nullptr) {
      setting.present = true;
      setting.text = *value;
      const PortValue port = port_value(*value);
      if (port.fault == PortValue::Fault::none) setting.port = port.port;
    }
    result.settings.push_back(std::move(setting));
  }
  return result;
}

ServerPorts parse_server_ports(std::string text) { return server_ports(parse_ini_text(std::move(text))); }

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ini_text.hpp"

// The network ports a dedicated server asks for in its server_cfg.ini: the
// keys UDP_PORT, TCP_PORT and HTTP_PORT of its [SERVER] section. TCP_PORT and
// HTTP_PORT are both TCP ports.

// The section of server_cfg.ini that holds them.
inline constexpr std::string_view SERVER_SECTION = "SERVER";

// What a port key's value is: decimal digits (leading zeros read as a
// decimal number: 09600 is 9600) whose value is 1-65535, or why it is not.
struct PortValue {
  enum class Fault { none, not_decimal, out_of_range };
  Fault fault = Fault::none;
  int port = 0;  // for Fault::none
};
PortValue port_value(std::string_view text);

struct PortSetting {
  std::string_view key;       // "UDP_PORT", "TCP_PORT" or "HTTP_PORT"
  std::string_view protocol;  // "UDP" or "TCP"
  bool present = false;       // whether the key is in the file
  std::string text;           // its value as written
  std::optional<int> port;    // the value when it is a port number, 1-65535
};

// What parsing the ports of one file gave: a setting for each of the three
// keys, in the order above; or, for text that can't be parsed as INI text,
// `error` says why (and `settings` is empty).
struct ServerPorts {
  std::string error;
  std::vector<PortSetting> settings;
};

// The ports of a server_cfg.ini read by parse_ini_text.
ServerPorts server_ports(const IniText& cfg);

// Parses the text of a server_cfg.ini, which the caller has read within its
// bounds, with parse_ini_text.
ServerPorts parse_server_ports(std::string text);

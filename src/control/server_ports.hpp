#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The network ports a dedicated server asks for in its server_cfg.ini: the
// keys UDP_PORT, TCP_PORT and HTTP_PORT of its [SERVER] section. TCP_PORT and
// HTTP_PORT are both TCP ports.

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

// Parses the text of a server_cfg.ini, which the caller has read within its
// bounds. A leading UTF-8 byte-order mark is skipped.
ServerPorts parse_server_ports(std::string text);

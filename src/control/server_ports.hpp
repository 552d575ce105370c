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

// What reading the ports of one file gave: a setting for each of the three
// keys, in the order above; or, for a file that can't be read or parsed as
// INI text, `error` says why (and `settings` is empty).
struct ServerPorts {
  std::string error;
  std::vector<PortSetting> settings;
};

ServerPorts read_server_ports(const std::string& cfg_path);

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// status --all --prometheus: the registered servers in the text format that
// Prometheus scrapes and node_exporter's textfile collector reads. The
// values are gathered by status --all (overview.cpp); this file only writes
// them out.

// One registered server as the metrics tell it. A value that is not known
// is left out of the output rather than guessed.
struct ServerMetrics {
  std::string name;
  std::string mode;   // systemd, direct or unknown, as status --all --json says
  std::string state;  // as status --all --json says
  std::string cfg;    // the server_cfg.ini in use; empty when there is none
  std::optional<bool> up;
  std::optional<bool> enabled;           // systemd-managed servers only
  std::optional<long long> restarts;     // systemd's automatic restarts of the unit
  std::optional<long long> start_time;   // of the running server, seconds since the epoch
  struct Port {
    std::string protocol;  // UDP or TCP
    int port = 0;
    std::optional<bool> listening;  // held by the server's own processes
  };
  std::vector<Port> ports;
  // systemd-managed, when systemd answered: systemd's result of a unit it
  // gave up on, empty while it has not.
  std::optional<std::string> failed_result;
  struct Scheduled {
    std::string action;             // restart, stop or start
    std::optional<bool> active;     // its timer waits for its next run
    std::optional<long long> next;  // when, seconds since the epoch
  };
  std::vector<Scheduled> schedules;
  bool scrape_error = false;  // something of this server could not be read
};

// The whole exposition: lines ending in a line feed.
std::string prometheus_text(const std::vector<ServerMetrics>& servers);

// A label value as the text format writes it between double quotes:
// backslash, double quote and line feed escaped, and each byte that is not
// well-formed UTF-8 replaced by U+FFFD, which the format requires.
std::string prometheus_label_value(std::string_view text);

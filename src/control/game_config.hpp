#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ini_text.hpp"
#include "files.hpp"
#include "identity.hpp"

// The game's configuration as a server starts with it, judged before a
// start: the mistakes in server_cfg.ini and entry_list.ini that keep the
// server from starting or players out of it, and the car and track content
// it needs under its working directory. Both files are another user's: they
// are read with the rights of the user the server runs as, by
// read_regular_file's rules, and parsed by the one INI reader
// (parse_ini_text). Nothing here prints; every value given back is as
// written, for the caller to escape.

// The keys and sections read.
inline constexpr std::string_view KEY_UDP_PORT = "UDP_PORT";
inline constexpr std::string_view KEY_TCP_PORT = "TCP_PORT";
inline constexpr std::string_view KEY_HTTP_PORT = "HTTP_PORT";
inline constexpr std::string_view KEY_PLUGIN_PORT = "UDP_PLUGIN_LOCAL_PORT";
inline constexpr std::string_view KEY_MAX_CLIENTS = "MAX_CLIENTS";
inline constexpr std::string_view KEY_CARS = "CARS";
inline constexpr std::string_view KEY_TRACK = "TRACK";
inline constexpr std::string_view KEY_CONFIG_TRACK = "CONFIG_TRACK";
inline constexpr std::string_view KEY_LOOP_MODE = "LOOP_MODE";
inline constexpr std::string_view KEY_MODEL = "MODEL";
inline constexpr std::string_view CAR_SECTION_PREFIX = "CAR_";

// What reading one of the two files gave.
struct IniRead {
  ReadOutcome outcome = ReadOutcome::missing;
  int error = 0;  // for ReadOutcome::error
  IniText text;   // for ReadOutcome::content: the sections, or why they can't be read
  // Read and parsed: its sections can be judged.
  bool usable() const { return outcome == ReadOutcome::content && text.error.empty(); }
};

// Reads a file of the game's configuration, with the rights of `as` (acting
// as that account) or, without one, the caller's own; at most MAX_CFG_SIZE.
IniRead read_ini_file(const std::string& path, const Account* as);

// What the judging needs to know of the server beyond its files.
struct Judging {
  // The lowest port the server's user may bind: 1 for root (or when the
  // user is not known), the first unprivileged port for any other.
  int lowest_port = 1;
  // The server is a unit's, which systemd restarts only when it fails.
  bool restarted_on_failure_only = false;
};

// One mistake found, with what it concerns.
struct ConfigFault {
  enum class Kind {
    // server_cfg.ini, [SERVER]; `key` is the key.
    port_missing,            // UDP_PORT, TCP_PORT or HTTP_PORT is not there
    port_not_decimal,        // `value` is not decimal digits
    port_out_of_range,       // `value` is not 1-65535
    port_privileged,         // `number`, below Judging::lowest_port
    plugin_port_invalid,     // UDP_PLUGIN_LOCAL_PORT's `value` is no port number (nor 0)
    plugin_port_privileged,  // `number`, below Judging::lowest_port
    max_clients_missing,
    max_clients_not_positive,  // `value` is not a positive decimal integer
    max_clients_above_cars,    // `value` is more than the `number` of [CAR_N] sections
    setting_missing,           // CARS or TRACK is not there
    setting_empty,             // CARS (no item) or TRACK is empty
    loop_mode_zero,            // LOOP_MODE=0 for a server restarted only on failure
    // entry_list.ini; `section` is the [CAR_N] section's name.
    model_missing,
    model_not_in_cars,         // `value` is its MODEL
    cars_not_from_zero,        // `number` is the lowest N
    cars_gap,                  // `number` is the first N missing between the lowest and highest
  };
  Kind kind;
  std::string_view key;  // for the faults of server_cfg.ini
  std::string section;   // for the faults of entry_list.ini
  std::string value;     // the value as written, where the fault names it
  long long number = 0;

  bool operator==(const ConfigFault&) const = default;
};

// What the two files say, as far as each could be read, and the faults.
struct GameConfig {
  // The ports for the comparison between registrations: UDP_PORT when it is
  // a port number, UDP_PLUGIN_LOCAL_PORT when it is one (0 or none: off).
  std::optional<int> udp_port;
  std::optional<int> plugin_port;
  // The items of CARS (split at ';', empty ones left out), without repeats,
  // in their order; TRACK and CONFIG_TRACK as written (empty: none).
  std::vector<std::string> cars;
  std::string track;
  std::string config_track;
  std::string max_clients;     // as written, when it is a positive integer
  std::optional<size_t> car_sections;  // the [CAR_N] sections, when the entry list was read
  std::vector<ConfigFault> faults;     // server_cfg.ini's in the order of the kinds, then entry_list.ini's
};

// Judges the two files; either may be null (not read, or unreadable), and
// what needs it is then not judged.
GameConfig judge_game_config(const IniText* cfg, const IniText* entry, const Judging& judging);

// The first port that a user other than root may bind in this network
// namespace (the kernel's net.ipv4.ip_unprivileged_port_start; 1024 when it
// can't be read).
int unprivileged_port_start();

// One UDP port that one registration's server_cfg.ini asks for.
struct UdpUse {
  std::string server;
  std::string_view key;  // KEY_UDP_PORT or KEY_PLUGIN_PORT
  int port = 0;
};

// Every two uses of one port of which at least one is a plugin port, (i, j)
// with i < j, ordered by i then j. Two UDP_PORTs are no business of this.
std::vector<std::pair<size_t, size_t>> plugin_port_clashes(const std::vector<UdpUse>& uses);

// The content directories that the configuration needs, under the server's
// working directory: content/cars/MODEL for each of CARS, content/tracks/
// TRACK, and content/tracks/TRACK/CONFIG_TRACK when a layout is set.
struct ContentWanted {
  std::vector<std::string> paths;  // relative to the working directory
  // The names that are not one directory entry ("a/b", ".."), which are not
  // looked up: the key (CARS, TRACK or CONFIG_TRACK) and the name.
  std::vector<std::pair<std::string_view, std::string>> unusable;
};
ContentWanted content_wanted(const GameConfig& config);

// What looking up one directory under the working directory found.
struct ContentLookup {
  enum class Found {
    directory,
    missing,        // `at` is not there
    not_directory,  // `at` is a file, a FIFO, a device, ...
    dangling_link,  // `at` is a symbolic link to nothing
    outside,        // `at` is a symbolic link that leads out of the working directory
    refused,        // `at` is a directory the user may not search
    unexaminable,   // `error` says why
  };
  std::string path;  // as asked
  Found found = Found::directory;
  std::string at;    // the part of `path` where the lookup stopped
  int error = 0;
};

// What opening the working directory gave, and each path under it.
struct ContentLookups {
  // errno of opening or entering the working directory (EACCES: the user
  // may not search it); then nothing was looked up.
  int base_error = 0;
  std::vector<ContentLookup> paths;
};

// Looks up each of `paths` (relative, each part one directory entry) under
// `base`, with the rights of `as` (acting as that account) or, without
// one, the caller's own. Nothing is opened: each part is only found (O_PATH,
// as a directory), and a symbolic link is followed only while it stays under
// `base` (a link out of it, or an absolute one, is `outside`), so no FIFO or
// device is ever opened and nothing beyond the tree is looked at.
ContentLookups look_up_content(const std::string& base, const std::vector<std::string>& paths, const Account* as);

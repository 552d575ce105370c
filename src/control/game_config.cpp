/*
 * Turns parsed configuration text into a GameConfig plus a list of ConfigFault values, and checks
 * that the content directories it names can be reached. Judging works on already parsed text and
 * does no I/O: judge_game_config runs the small judge_ helpers in a fixed order, and each appends
 * to the one faults vector, so call order is report order. The resulting config then feeds
 * content_wanted, whose relative paths look_up_content resolves one prefix at a time beneath the
 * working directory. Faults are collected rather than thrown, so one pass reports mistakes from
 * both files.
 */
#include "control/game_config.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "control/server_ports.hpp"
#include "file_io.hpp"

namespace {

// Where the kernel keeps the first port that needs no privilege to bind.
constexpr const char* UNPRIVILEGED_PORT_START = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
constexpr int DEFAULT_UNPRIVILEGED_PORT_START = 1024;

constexpr char CARS_SEPARATOR = ';';
constexpr std::string_view CONTENT_CARS = "content/cars/";
constexpr std::string_view CONTENT_TRACKS = "content/tracks/";

// The largest number a count or a [CAR_N] is taken to: anything above is
// more than any file can hold, and stays there.
constexpr long long LARGEST_COUNT = 1'000'000'000'000LL;

// How often a lookup is tried again when the kernel asks for it (a rename
// somewhere in the tree while the path was resolved).
constexpr int LOOKUP_ATTEMPTS = 8;

// The value of decimal digits, at most LARGEST_COUNT; nothing for any
// other text.
std::optional<long long> decimal(std::string_view text) {
  // Without this, an empty text would come out as 0, and a section named just "CAR_" would count
  // as car 0.
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at every digit keeps the sum from overflowing: value never exceeds 10^12 before the
    // step, so value * 10 + 9 is at most about 10^13. The loop still runs to the end, so a stray
    // letter after many digits is refused.
    value = std::min(LARGEST_COUNT, value * 10 + (c - '0'));
  }
  return value;
}

// The N of a section named CAR_N; nothing for any other section.
std::optional<long long> car_number(const std::string& section) {
  // Leading zeros are accepted, so CAR_1 and CAR_01 are two sections with the same number 1.
  // CAR_1x gives nothing and is not treated as a car.
  if (section.compare(0, CAR_SECTION_PREFIX.size(), CAR_SECTION_PREFIX) != 0) return std::nullopt;
  return decimal(std::string_view(section).substr(CAR_SECTION_PREFIX.size()));
}

// Splits without trimming, so a space beside a separator stays part of the name. "a;;b;a;" gives
// a, b: the empty items and the second a are dropped, and the first occurrence sets the order.
std::vector<std::string> cars_of(const std::string& text) {
  std::vector<std::string> cars;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(CARS_SEPARATOR, start);
    std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty() && std::find(cars.begin(), cars.end(), item) == cars.end()) cars.push_back(std::move(item));
    if (end == std::string::npos) return cars;
    start = end + 1;
  }
}

// The fault keeps `key` as a view, so it must refer to text that outlives the fault. The callers
// here pass the KEY_ constants.
ConfigFault cfg_fault(ConfigFault::Kind kind, std::string_view key, std::string value = {}, long long number = 0) {
  return ConfigFault{kind, key, {}, std::move(value), number};
}

ConfigFault entry_fault(ConfigFault::Kind kind, std::string section, std::string value = {}, long long number = 0) {
  return ConfigFault{kind, {}, std::move(section), std::move(value), number};
}

// UDP_PORT, TCP_PORT or HTTP_PORT: there, a port number, one the user may bind.
std::optional<int> judge_port(const IniSection* server, std::string_view key, const Judging& judging,
                              std::vector<ConfigFault>& faults) {
  // A missing [SERVER] section is handled as if each key in it were missing, so the caller needs
  // no separate check.
  const std::string* text = server ? server->value(key) : nullptr;
  if (!text) {
    faults.push_back(cfg_fault(ConfigFault::Kind::port_missing, key));
    return std::nullopt;
  }
  const PortValue port = port_value(*text);
  switch (port.fault) {
    case PortValue::Fault::not_decimal: faults.push_back(cfg_fault(ConfigFault::Kind::port_not_decimal, key, *text)); return std::nullopt;
    case PortValue::Fault::out_of_range: faults.push_back(cfg_fault(ConfigFault::Kind::port_out_of_range, key, *text)); return std::nullopt;
    case PortValue::Fault::none: break;
  }
  // A privileged port is a fault but still a valid number, so it is returned and can take part in
  // the comparison between registrations. With lowest_port 1024, port 80 gives both the fault and
  // the value 80.
  if (port.port < judging.lowest_port) {
    faults.push_back(cfg_fault(ConfigFault::Kind::port_privileged, key, *text, port.port));
  }
  return port.port;
}

// UDP_PLUGIN_LOCAL_PORT: off when missing or 0.
std::optional<int> judge_plugin_port(const IniSection* server, const Judging& judging, std::vector<ConfigFault>& faults) {
  const std::string* text = server ? server->value(KEY_PLUGIN_PORT) : nullptr;
  if (!text) return std::nullopt;
  // Zero has to be recognised before port_value judges the text, because here it means off rather
  // than a bad port. Any run of zeros counts, so "000" is off too.
  const std::optional<long long> number = decimal(*text);
  if (number && *number == 0) return std::nullopt;
  const PortValue port = port_value(*text);
  if (port.fault != PortValue::Fault::none) {
    faults.push_back(cfg_fault(ConfigFault::Kind::plugin_port_invalid, KEY_PLUGIN_PORT, *text));
    return std::nullopt;
  }
  if (port.port < judging.lowest_port) {
    faults.push_back(cfg_fault(ConfigFault::Kind::plugin_port_privileged, KEY_PLUGIN_PORT, *text, port.port));
  }
  return port.port;
}

// CARS or TRACK: there and not empty; the value as written.
std::string judge_setting(const IniSection* server, std::string_view key, bool empty, std::vector<ConfigFault>& faults) {
  // The caller decides what empty means, since it differs by key: CARS=";" has text but no items,
  // while TRACK is empty only when its text is.
  const std::string* text = server ? server->value(key) : nullptr;
  if (!text) {
    faults.push_back(cfg_fault(ConfigFault::Kind::setting_missing, key));
    return {};
  }
  if (empty) faults.push_back(cfg_fault(ConfigFault::Kind::setting_empty, key, *text));
  return *text;
}

// Appends to config.faults, first the model faults in file order, then those of the numbering.
// `allowed` is nothing when there is no list to compare with; then only a missing or empty MODEL
// is reported.
void judge_entry_list(const IniText& entry, const std::optional<std::vector<std::string>>& allowed, GameConfig& config) {
  std::vector<long long> numbers;
  for (const IniSection& section : entry.sections) {
    const std::optional<long long> number = car_number(section.name);
    if (!number) continue;
    numbers.push_back(*number);
    const std::string* model = section.value(KEY_MODEL);
    if (!model || model->empty()) {
      config.faults.push_back(entry_fault(ConfigFault::Kind::model_missing, section.name));
    } else if (allowed && std::find(allowed->begin(), allowed->end(), *model) == allowed->end()) {
      config.faults.push_back(entry_fault(ConfigFault::Kind::model_not_in_cars, section.name, *model));
    }
  }
  // Counted before repeats are removed, so it is the number of sections and not of distinct
  // numbers. CAR_0, CAR_1, CAR_01 and CAR_3 make 4 here, then 0, 1, 3 below.
  config.car_sections = numbers.size();
  // An entry list with no cars adds no numbering fault, and the front() below needs at least one
  // element.
  if (numbers.empty()) return;
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (numbers.front() != 0) {
    config.faults.push_back(entry_fault(ConfigFault::Kind::cars_not_from_zero, {}, {}, numbers.front()));
  }
  // Compares neighbours in the sorted, distinct numbers and stops at the first hole: 0, 1, 3, 7
  // reports 2 and says nothing of 4 to 6. A list starting at 2 is not a gap; that is the fault
  // above.
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) {
      config.faults.push_back(entry_fault(ConfigFault::Kind::cars_gap, {}, {}, numbers[i - 1] + 1));
      break;
    }
  }
}

// Opens `path` under `base` as openat2 does with RESOLVE_BENEATH, trying
// again while the kernel asks for it; the descriptor, or -1 with errno.
int open_beneath(int base, const std::string& path, unsigned long long flags) {
  // openat2 refuses a structure with unknown bits set, so every field not assigned here must stay
  // zero.
  open_how how{};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    const long fd = syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Only EAGAIN is tried again. After the last attempt errno is still EAGAIN, which look_up
    // reports as unexaminable.
    if (errno != EAGAIN || attempt == LOOKUP_ATTEMPTS) return -1;
  }
}

// O_PATH with O_NOFOLLOW yields a descriptor for the link itself, which fstat can then tell from
// other files. It overwrites errno, so a caller must save an earlier error first.
bool is_link_beneath(int base, const std::string& path) {
  const int fd = open_beneath(base, path, O_NOFOLLOW);
  if (fd < 0) return false;
  const FileDescriptor closer(fd);
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

// Resolves growing prefixes of `path` so that a failure can be pinned to the part that caused it:
// for content/cars/x it tries content, then content/cars, then the whole. Each prefix is resolved
// again from `base`, not from the previous directory, because RESOLVE_BENEATH measures "outside"
// from the descriptor it is given; a link with ".." that stays within `base` is thus still
// followed.
ContentLookup look_up(int base, const std::string& path) {
  ContentLookup lookup{path, ContentLookup::Found::directory, {}, 0};
  std::string parent;
  for (size_t slash = 0; slash != std::string::npos;) {
    // Once no slash is left, find gives npos, substr then takes the whole path, and the loop ends
    // after that last lookup.
    slash = path.find('/', slash + 1);
    const std::string part = path.substr(0, slash);
    const int fd = open_beneath(base, part, O_DIRECTORY);
    if (fd >= 0) {
      close(fd);
      parent = part;
      continue;
    }
    // Saved at once, since is_link_beneath makes system calls of its own.
    const int error = errno;
    lookup.at = part;
    switch (error) {
      case ENOENT:
        // A name that is absent and a link whose target is absent both give ENOENT; only looking
        // at the entry without following it separates them.
        lookup.found = is_link_beneath(base, part) ? ContentLookup::Found::dangling_link : ContentLookup::Found::missing;
        break;
      case ENOTDIR: lookup.found = ContentLookup::Found::not_directory; break;
      case EXDEV: lookup.found = ContentLookup::Found::outside; break;
      // Being refused while resolving a part means that a directory before it could not be
      // searched, so the fault is put on the last prefix that did resolve.
      case EACCES:
        lookup.found = ContentLookup::Found::refused;
        lookup.at = parent;  // never empty: the working directory itself was entered
        break;
      default:
        lookup.found = ContentLookup::Found::unexaminable;
        lookup.error = error;
        break;
    }
    return lookup;
  }
  return lookup;
}

}  // namespace

IniRead read_ini_file(const std::string& path, const Account* as) {
  ReadResult read;
  if (as) {
    // The block limits acting as the account to the read itself; parsing runs after the guard is
    // gone.
    const ActingAs acting(*as);
    read = read_regular_file(path, MAX_CFG_SIZE);
  } else {
    read = read_regular_file(path, MAX_CFG_SIZE);
  }
  IniRead result;
  result.outcome = read.outcome;
  result.error = read.error;
  // For any other outcome the text stays empty, so callers must look at usable() before judging
  // the sections.
  if (read.outcome == ReadOutcome::content) result.text = parse_ini_text(std::move(read.content));
  return result;
}

GameConfig judge_game_config(const IniText* cfg, const IniText* entry, const Judging& judging) {
  GameConfig config;
  std::optional<std::vector<std::string>> allowed;  // CARS, when it is there
  if (cfg) {
    const IniSection* server = cfg->section(SERVER_SECTION);
    std::vector<ConfigFault>& faults = config.faults;
    config.udp_port = judge_port(server, KEY_UDP_PORT, judging, faults);
    // TCP and HTTP ports are judged for their faults alone; their numbers are not kept.
    judge_port(server, KEY_TCP_PORT, judging, faults);
    judge_port(server, KEY_HTTP_PORT, judging, faults);
    config.plugin_port = judge_plugin_port(server, judging, faults);

    const std::string* max_clients = server ? server->value(KEY_MAX_CLIENTS) : nullptr;
    long long clients = 0;  // 0: no number of players to compare with the cars
    if (!max_clients) {
      faults.push_back(cfg_fault(ConfigFault::Kind::max_clients_missing, KEY_MAX_CLIENTS));
    } else if (const std::optional<long long> number = decimal(*max_clients); !number || *number < 1) {
      faults.push_back(cfg_fault(ConfigFault::Kind::max_clients_not_positive, KEY_MAX_CLIENTS, *max_clients));
    } else {
      clients = *number;
      config.max_clients = *max_clients;
    }
    // Above the number of cars: told once the entry list is counted.
    const size_t clients_at = faults.size();

    const std::string* cars = server ? server->value(KEY_CARS) : nullptr;
    if (cars) config.cars = cars_of(*cars);
    judge_setting(server, KEY_CARS, config.cars.empty(), faults);
    // With CARS missing or without items there is nothing to compare models with; passing an empty
    // list would add a fault for every car on top of the one for CARS.
    if (cars && !config.cars.empty()) allowed = config.cars;
    const std::string* track = server ? server->value(KEY_TRACK) : nullptr;
    config.track = judge_setting(server, KEY_TRACK, track && track->empty(), faults);
    if (const std::string* layout = server ? server->value(KEY_CONFIG_TRACK) : nullptr) config.config_track = *layout;
    const std::string* loop_mode = server ? server->value(KEY_LOOP_MODE) : nullptr;
    if (judging.restarted_on_failure_only && loop_mode && *loop_mode == "0") {
      faults.push_back(cfg_fault(ConfigFault::Kind::loop_mode_zero, KEY_LOOP_MODE, *loop_mode));
    }

    if (entry) {
      judge_entry_list(*entry, allowed, config);
      const long long sections = static_cast<long long>(*config.car_sections);
      // MAX_CLIENTS=20 with 18 sections inserts a fault with value "20" and number 18 among the
      // faults of server_cfg.ini. When clients is 0 this is never true, so max_clients is not null
      // where it is dereferenced.
      if (clients > sections) {
        faults.insert(faults.begin() + static_cast<std::ptrdiff_t>(clients_at),
                      cfg_fault(ConfigFault::Kind::max_clients_above_cars, KEY_MAX_CLIENTS, *max_clients, sections));
      }
    }
  } else if (entry) {
    // Without server_cfg.ini the entry list is still checked for missing models and numbering.
    judge_entry_list(*entry, std::nullopt, config);
  }
  return config;
}

int unprivileged_port_start() {
  const ReadResult read = read_kernel_file(UNPRIVILEGED_PORT_START, 32);
  if (read.outcome != ReadOutcome::content) return DEFAULT_UNPRIVILEGED_PORT_START;
  // The kernel ends the number with a line feed, which decimal would refuse, so trailing blanks
  // are cut first.
  std::string text = read.content;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::optional<long long> value = decimal(text);
  if (!value) return DEFAULT_UNPRIVILEGED_PORT_START;
  // 65536 is one past the highest port, so at that value every port counts as privileged. The cap
  // also keeps the conversion to int in range.
  return static_cast<int>(std::min<long long>(*value, 65536));
}

// Groups the uses by port, so only uses of one port are paired. If uses 0, 1 and 2 share a port
// and only 1 is a plugin port, the result is (0, 1) and (1, 2), without (0, 2).
std::vector<std::pair<size_t, size_t>> plugin_port_clashes(const std::vector<UdpUse>& uses) {
  std::map<int, std::vector<size_t>> by_port;
  for (size_t i = 0; i < uses.size(); ++i) by_port[uses[i].port].push_back(i);
  std::vector<std::pair<size_t, size_t>> clashes;
  for (const auto& [port, indexes] : by_port) {
    for (size_t a = 0; a < indexes.size(); ++a) {
      for (size_t b = a + 1; b < indexes.size(); ++b) {
        const size_t i = indexes[a];
        const size_t j = indexes[b];
        if (uses[i].key == KEY_PLUGIN_PORT || uses[j].key == KEY_PLUGIN_PORT) clashes.emplace_back(i, j);
      }
    }
  }
  // The pairs were made in order of port number; sorting puts them in order of the indexes.
  std::sort(clashes.begin(), clashes.end());
  return clashes;
}

ContentWanted content_wanted(const GameConfig& config) {
  ContentWanted wanted;
  for (const std::string& car : config.cars) {
    if (is_single_path_component(car)) {
      wanted.paths.push_back(std::string(CONTENT_CARS) + car);
    } else {
      wanted.unusable.emplace_back(KEY_CARS, car);
    }
  }
  if (config.track.empty()) return wanted;
  // An unusable track ends the work, since the layout's path is built on it and could not be
  // looked up.
  if (!is_single_path_component(config.track)) {
    wanted.unusable.emplace_back(KEY_TRACK, config.track);
    return wanted;
  }
  const std::string track = std::string(CONTENT_TRACKS) + config.track;
  wanted.paths.push_back(track);
  if (config.config_track.empty()) return wanted;
  if (is_single_path_component(config.config_track)) {
    wanted.paths.push_back(track + "/" + config.config_track);
  } else {
    wanted.unusable.emplace_back(KEY_CONFIG_TRACK, config.config_track);
  }
  return wanted;
}

ContentLookups look_up_content(const std::string& base, const std::vector<std::string>& paths, const Account* as) {
  // Declared outside the `if` so that the account's rights last until the function returns,
  // covering the opening, the search check and each lookup.
  std::optional<ActingAs> acting;
  if (as) acting.emplace(*as);
  ContentLookups lookups;
  // O_PATH needs no permission on the directory itself, so this succeeds even where the user may
  // not search it; the faccessat check below finds that out. AT_EACCESS makes that check use the
  // effective ids instead of the real ones.
  const int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    lookups.base_error = errno;
    return lookups;
  }
  const FileDescriptor closer(fd);
  // Entering it is the first step of every lookup.
  if (faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
    lookups.base_error = errno;
    return lookups;
  }
  for (const std::string& path : paths) lookups.paths.push_back(look_up(fd, path));
  return lookups;
}

#include "control/processes.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

constexpr const char* PROC = "/proc";
// An interpreter's own arguments that may stand before a script: its path,
// and at most one option from the script's #! line.
constexpr size_t MAX_INTERPRETER_WORDS = 2;
// Field 22 of stat, the start time in clock ticks since boot, is the 20th
// after the command name.
constexpr size_t START_TICKS_FIELD = 19;

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  std::ifstream in(std::string(PROC) + "/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may itself hold spaces and parentheses: field 3 (the
// state) comes first.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::optional<std::string> stat = read_proc_file(pid, "stat");
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat->substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

bool is_zombie(const std::vector<std::string>& fields) {
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

Argv split_command_line(const std::string& cmdline) {
  Argv args;
  size_t start = 0;
  while (start < cmdline.size()) {
    const size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(cmdline.substr(start));
      break;
    }
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool runs_command(const Argv& args, const Argv& command) {
  if (args.size() < command.size() || args.size() > command.size() + MAX_INTERPRETER_WORDS) return false;
  return std::equal(command.begin(), command.end(), args.end() - static_cast<std::ptrdiff_t>(command.size()));
}

long long boot_time() {
  std::ifstream in(std::string(PROC) + "/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::vector<pid_t> find_processes(const Argv& command) {
  std::vector<pid_t> found;
  DIR* dir = opendir(PROC);
  if (!dir) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::optional<std::string> cmdline = read_proc_file(static_cast<pid_t>(pid), "cmdline");
    if (!cmdline || !runs_command(split_command_line(*cmdline), command)) continue;
    if (is_zombie(stat_fields(static_cast<pid_t>(pid)))) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

bool is_running(pid_t pid) { return !is_zombie(stat_fields(pid)); }

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (is_zombie(fields) || fields.size() <= START_TICKS_FIELD) return std::nullopt;
  const std::string& text = fields[START_TICKS_FIELD];
  unsigned long long ticks = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

std::optional<ProcessDetails> process_details(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (is_zombie(fields) || fields.size() <= START_TICKS_FIELD) return std::nullopt;
  const std::optional<std::string> status = read_proc_file(pid, "status");
  if (!status) return std::nullopt;
  ProcessDetails details;
  details.pid = pid;
  const size_t uid_line = status->find("\nUid:");
  if (uid_line != std::string::npos) details.uid = static_cast<uid_t>(std::strtoul(status->c_str() + uid_line + 5, nullptr, 10));
  details.user = user_name(details.uid);
  details.start_time = boot_time() + std::strtoll(fields[START_TICKS_FIELD].c_str(), nullptr, 10) / sysconf(_SC_CLK_TCK);
  return details;
}

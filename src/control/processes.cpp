#include "control/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include "failure.hpp"
#include "files.hpp"
#include "identity.hpp"
#include "lines.hpp"

namespace {

constexpr const char* PROC = "/proc";
// The unit of a user's service manager, user@UID.service: the groups below it
// are that user's to make and name.
constexpr std::string_view USER_MANAGER_PREFIX = "user@";
// The most read of one file of a process: a command line is at most the
// system's ARG_MAX (2 MiB by default), the other files far less.
constexpr size_t MAX_PROC_FILE = size_t{4} << 20;
// Field 22 of stat, the start time in clock ticks since boot, is the 20th
// after the command name.
constexpr size_t START_TICKS_FIELD = 19;

// What readlink shows for a descriptor of a socket: socket:[INODE]. A link
// longer than LINK_BUFFER is not a socket's.
constexpr std::string_view SOCKET_LINK_PREFIX = "socket:[";
constexpr std::string_view SOCKET_LINK_SUFFIX = "]";
constexpr size_t LINK_BUFFER = 64;

std::string proc_path(pid_t pid, const char* name) {
  return std::string(PROC) + "/" + std::to_string(pid) + "/" + name;
}

// A file of /proc/PID as it is now, or nothing when it can't be read: a
// process may end at any moment, and then reading what was opened fails
// (ESRCH).
std::optional<std::string> read_proc_file_now(pid_t pid, const char* name) {
  ReadResult read = read_kernel_file(proc_path(pid, name), MAX_PROC_FILE);
  if (read.outcome != ReadOutcome::content) return std::nullopt;
  return std::move(read.content);
}

// What was seen of one process's descriptors: the sockets among them, each
// with its place in the listing, and how many were looked at; `complete`
// when that was all of them (or none could be listed).
struct SeenDescriptors {
  std::vector<std::pair<size_t, ino_t>> sockets;
  size_t looked_at = 0;
  bool complete = false;
};

}  // namespace

// What one look at the host has read so far, each when first asked for: the
// list of processes, each file of each process, their descriptors, the
// kernel's tables.
struct HostSnapshot::Seen {
  std::optional<std::vector<pid_t>> pids;
  std::map<std::pair<pid_t, std::string>, std::optional<std::string>> files;
  std::map<pid_t, SeenDescriptors> descriptors;
  std::map<std::string, ReadResult> tables;
  std::map<std::string, std::vector<pid_t>> matches;  // find_processes, by pattern
  std::optional<long long> boot_time;
};

namespace {

// The look that the running view holds, if any.
HostSnapshot::Seen* current_look = nullptr;

// A file of /proc/PID as the view's look saw it, or as it is now when no
// view holds one.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  if (!current_look) return read_proc_file_now(pid, name);
  const auto key = std::make_pair(pid, std::string(name));
  if (const auto found = current_look->files.find(key); found != current_look->files.end()) return found->second;
  return current_look->files.emplace(key, read_proc_file_now(pid, name)).first->second;
}

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may itself hold spaces and parentheses: field 3 (the
// state) comes first.
std::vector<std::string> stat_fields(pid_t pid, bool now = false) {
  const std::optional<std::string> stat = now ? read_proc_file_now(pid, "stat") : read_proc_file(pid, "stat");
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat->substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Whether stat fields were read (the process is there) and do not show a
// zombie or a dead process.
bool is_alive(const std::vector<std::string>& fields) {
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// The start time in the stat fields of a live process.
std::optional<unsigned long long> start_ticks_of(const std::vector<std::string>& fields) {
  if (!is_alive(fields) || fields.size() <= START_TICKS_FIELD) return std::nullopt;
  const std::string& text = fields[START_TICKS_FIELD];
  unsigned long long ticks = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

// The command line as pkill -f matches it: the arguments joined by spaces,
// control characters shown as '?'.
std::string pkill_view(std::string cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (char& c : cmdline) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0) c = ' ';
    else if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return cmdline;
}

// A compiled pattern, freed when it goes out of scope.
struct CompiledPattern {
  regex_t regex;
  bool ok;
  explicit CompiledPattern(const std::string& pattern)
      : ok(regcomp(&regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  ~CompiledPattern() {
    if (ok) regfree(&regex);
  }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
};

long long read_boot_time() {
  std::ifstream in(std::string(PROC) + "/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

long long boot_time() {
  if (!current_look) return read_boot_time();
  if (!current_look->boot_time) current_look->boot_time = read_boot_time();
  return *current_look->boot_time;
}

// The real user id of the process, from the Uid: line of its status file;
// nothing when it has ended.
std::optional<uid_t> process_uid(pid_t pid) {
  const std::optional<std::string> status = read_proc_file(pid, "status");
  if (!status) return std::nullopt;
  const size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(status->c_str() + line + 5, &end, 10);
  if (end == status->c_str() + line + 5) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// The owner of the file that running `executable` starts; nothing when there
// is none to be found.
std::optional<uid_t> executable_owner(const std::string& executable) {
  const std::optional<std::string> path = program_file(executable);
  struct stat st;
  if (!path || stat(path->c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

// The processes in /proc now, by pid.
std::vector<pid_t> list_processes() {
  DIR* dir = opendir(PROC);
  if (!dir) throw Failure(std::string("cannot list ") + PROC + ": " + std::strerror(errno));
  std::vector<pid_t> found;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

// The processes in /proc (as the view's look listed them) for which `wanted`
// is true, by pid.
std::vector<pid_t> processes_where(const std::function<bool(pid_t)>& wanted) {
  std::vector<pid_t> found = host_processes();
  std::erase_if(found, [&wanted](pid_t pid) { return !wanted(pid); });
  return found;
}

// The socket a descriptor refers to, from what readlink shows for it.
std::optional<ino_t> socket_inode(std::string_view link) {
  if (link.size() <= SOCKET_LINK_PREFIX.size() + SOCKET_LINK_SUFFIX.size() ||
      link.substr(0, SOCKET_LINK_PREFIX.size()) != SOCKET_LINK_PREFIX ||
      link.substr(link.size() - SOCKET_LINK_SUFFIX.size()) != SOCKET_LINK_SUFFIX) {
    return std::nullopt;
  }
  link.remove_prefix(SOCKET_LINK_PREFIX.size());
  link.remove_suffix(SOCKET_LINK_SUFFIX.size());
  if (!std::all_of(link.begin(), link.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  ino_t inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (error != std::errc() || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

// Looks at the first `limit` descriptors of a process as they are now.
SeenDescriptors read_descriptors(pid_t pid, size_t limit) {
  SeenDescriptors seen;
  const int fd = open(proc_path(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    seen.complete = true;  // none can be listed, however many are asked for
    return seen;
  }
  char link[LINK_BUFFER];
  while (seen.looked_at < limit) {
    const dirent* entry = readdir(dir);
    if (!entry) {  // the end, or the process ended meanwhile
      seen.complete = true;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const size_t place = seen.looked_at++;
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) == sizeof link) continue;  // closed meanwhile, or not a socket
    if (const std::optional<ino_t> inode = socket_inode(std::string_view(link, static_cast<size_t>(n)))) {
      seen.sockets.emplace_back(place, *inode);
    }
  }
  closedir(dir);
  return seen;
}

// What `seen` shows of the first `limit` descriptors.
DescriptorSockets first_descriptors(const SeenDescriptors& seen, size_t limit) {
  DescriptorSockets answer;
  answer.looked_at = std::min(seen.looked_at, limit);
  for (const auto& [place, inode] : seen.sockets) {
    if (place < limit) answer.inodes.push_back(inode);
  }
  return answer;
}

}  // namespace

std::vector<pid_t> host_processes() {
  if (!current_look) return list_processes();
  if (!current_look->pids) current_look->pids = list_processes();
  return *current_look->pids;
}

std::string process_name(pid_t pid) {
  std::optional<std::string> name = read_proc_file(pid, "comm");
  if (!name) return {};
  if (!name->empty() && name->back() == '\n') name->pop_back();
  return std::move(*name);
}

DescriptorSockets descriptor_sockets(pid_t pid, size_t limit) {
  if (!current_look) return first_descriptors(read_descriptors(pid, limit), limit);
  auto seen = current_look->descriptors.find(pid);
  if (seen == current_look->descriptors.end()) {
    seen = current_look->descriptors.emplace(pid, read_descriptors(pid, limit)).first;
  } else if (!seen->second.complete && seen->second.looked_at < limit) {
    seen->second = read_descriptors(pid, limit);  // asked further than it was read
  }
  return first_descriptors(seen->second, limit);
}

ReadResult read_host_table(const std::string& path, size_t limit) {
  if (!current_look) return read_kernel_file(path, limit);
  if (const auto found = current_look->tables.find(path); found != current_look->tables.end()) return found->second;
  return current_look->tables.emplace(path, read_kernel_file(path, limit)).first->second;
}

HostSnapshot::HostSnapshot() : seen_(std::make_unique<Seen>()), outer_(current_look) { current_look = seen_.get(); }

HostSnapshot::~HostSnapshot() { current_look = outer_; }

namespace {

std::vector<pid_t> match_processes(const std::string& pattern) {
  const CompiledPattern compiled(pattern);
  if (!compiled.ok) throw Failure("cannot compile the process pattern " + pattern);
  const pid_t self = getpid();
  return processes_where([&compiled, self](pid_t pid) {
    if (pid == self) return false;
    const std::optional<std::string> cmdline = read_proc_file(pid, "cmdline");
    if (!cmdline || cmdline->empty()) return false;
    return regexec(&compiled.regex, pkill_view(*cmdline).c_str(), 0, nullptr, 0) == 0 && is_alive(stat_fields(pid));
  });
}

}  // namespace

std::vector<pid_t> find_processes(const std::string& pattern) {
  if (!current_look) return match_processes(pattern);
  if (const auto found = current_look->matches.find(pattern); found != current_look->matches.end()) return found->second;
  return current_look->matches.emplace(pattern, match_processes(pattern)).first->second;
}

bool is_running(pid_t pid) { return is_alive(stat_fields(pid)); }

std::vector<pid_t> find_server_processes(const std::string& pattern, const std::string& executable) {
  std::vector<uid_t> owners{0, getuid()};
  if (geteuid() != 0) {
    if (const std::optional<uid_t> owner = executable_owner(executable)) owners.push_back(*owner);
  }
  std::vector<pid_t> found = find_processes(pattern);
  std::erase_if(found, [&owners](pid_t pid) {
    const std::optional<uid_t> uid = process_uid(pid);
    return !uid || std::find(owners.begin(), owners.end(), *uid) == owners.end();
  });
  return found;
}

HeldProcesses::HeldProcesses(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) hold(pid);
}

HeldProcesses::~HeldProcesses() {
  for (const auto& [pid, fd] : held_) close(fd);
}

bool HeldProcesses::hold(pid_t pid, std::optional<unsigned long long> start_ticks) {
  if (holds(pid)) return true;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;  // gone already
  // The descriptor names one process from now on: the one that is looked at
  // next, unless it has ended meanwhile, which the descriptor then tells.
  const std::vector<std::string> fields = stat_fields(pid, true);
  if (!is_alive(fields) || (start_ticks && start_ticks_of(fields) != start_ticks)) {
    close(fd);
    return false;
  }
  held_.emplace_back(pid, fd);
  return true;
}

bool HeldProcesses::holds(pid_t pid) const {
  return std::any_of(held_.begin(), held_.end(), [pid](const auto& held) { return held.first == pid; });
}

std::vector<pid_t> HeldProcesses::still_running_after(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A process descriptor becomes readable when its process ends.
  std::vector<pollfd> waiting;
  for (const auto& [pid, fd] : held_) waiting.push_back({fd, POLLIN, 0});
  for (;;) {
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) break;
    const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) throw Failure(std::string("cannot wait for processes to end: ") + std::strerror(errno));
  }
  std::vector<pid_t> running;
  for (const pollfd& entry : waiting) {
    for (const auto& [pid, fd] : held_)
      if (fd == entry.fd) running.push_back(pid);
  }
  std::sort(running.begin(), running.end());
  return running;
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) { return start_ticks_of(stat_fields(pid)); }


std::optional<ProcessDetails> process_details(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (!is_alive(fields) || fields.size() <= START_TICKS_FIELD) return std::nullopt;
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

namespace {

// The paths of a /proc/PID/cgroup text: a line each, ID:CONTROLLERS:PATH
// (a line without two colons has none).
std::vector<std::string_view> cgroup_paths(std::string_view text) {
  std::vector<std::string_view> paths;
  for (const std::string_view line : lines_of(text)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) paths.push_back(line.substr(second + 1));
  }
  return paths;
}

}  // namespace

bool in_control_group(std::string_view cgroup_file, std::string_view group) {
  if (group.empty() || group.front() != '/') return false;
  while (!group.empty() && group.size() > 1 && group.back() == '/') group.remove_suffix(1);
  for (const std::string_view path : cgroup_paths(cgroup_file)) {
    if (path == group || (path.size() > group.size() && path.substr(0, group.size()) == group &&
                          (group == "/" || path[group.size()] == '/'))) {
      return true;
    }
  }
  return false;
}

std::vector<pid_t> find_control_group_processes(const std::string& group) {
  if (group.empty()) return {};
  return processes_where([&group](pid_t pid) {
    const std::optional<std::string> groups = read_proc_file(pid, "cgroup");
    return groups && in_control_group(*groups, group);
  });
}

std::string unit_of_process(pid_t pid, const std::string& prefix, const std::string& suffix) {
  const std::optional<std::string> groups = read_proc_file(pid, "cgroup");
  return groups ? unit_in_cgroup_file(*groups, prefix, suffix) : std::string();
}

std::string unit_in_cgroup_file(std::string_view groups, std::string_view prefix, std::string_view suffix) {
  // A unit is one component of a path.
  for (std::string_view path : cgroup_paths(groups)) {
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view component = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      // Below a user's own service manager, its user names the groups: none
      // of them is the system's unit, whatever it is called.
      if (component.substr(0, USER_MANAGER_PREFIX.size()) == USER_MANAGER_PREFIX) break;
      if (component.size() > prefix.size() + suffix.size() && component.substr(0, prefix.size()) == prefix &&
          component.substr(component.size() - suffix.size()) == suffix) {
        return std::string(component);
      }
    }
  }
  return {};
}

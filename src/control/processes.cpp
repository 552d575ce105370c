#include "control/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>

#include "failure.hpp"
#include "files.hpp"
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
// after the state, which follows the command name.
constexpr size_t START_TICKS_FIELD = 19;

// What readlink shows for a descriptor of a socket: socket:[INODE]. A link
// longer than LINK_BUFFER is not a socket's.
constexpr std::string_view SOCKET_LINK_PREFIX = "socket:[";
constexpr std::string_view SOCKET_LINK_SUFFIX = "]";
constexpr size_t LINK_BUFFER = 64;

std::string proc_path(pid_t pid, const char* name) {
  return std::string(PROC) + "/" + std::to_string(pid) + "/" + name;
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

std::optional<std::string> read_process_file(pid_t pid, const char* name) {
  ReadResult read = read_kernel_file(proc_path(pid, name), MAX_PROC_FILE);
  if (read.outcome != ReadOutcome::content) return std::nullopt;
  return std::move(read.content);
}

std::optional<unsigned long long> start_ticks_in_stat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t field = 0;
  for (size_t pos = close + 1; pos < stat.size();) {
    const size_t start = stat.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = stat.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = stat.size();
    const std::string_view value = stat.substr(start, end - start);
    // The state comes first: a zombie or a dead process has no start to tell.
    if (field == 0 && (value == "Z" || value == "X")) return std::nullopt;
    if (field == START_TICKS_FIELD) {
      unsigned long long ticks = 0;
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (error != std::errc() || stop != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
    ++field;
    pos = end;
  }
  return std::nullopt;
}

std::optional<uid_t> uid_in_status(std::string_view status) {
  const size_t line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  const size_t start = status.find_first_not_of(" \t", line + 5);
  if (start == std::string_view::npos) return std::nullopt;
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(status.data() + start, status.data() + status.size(), uid);
  if (error != std::errc() || end == status.data() + start) return std::nullopt;
  return uid;
}

long long read_boot_time() {
  const std::optional<std::string> stat = [] {
    ReadResult read = read_kernel_file(std::string(PROC) + "/stat", MAX_PROC_FILE);
    return read.outcome == ReadOutcome::content ? std::optional<std::string>(std::move(read.content)) : std::nullopt;
  }();
  if (!stat) return 0;
  for (const std::string_view line : lines_of(*stat)) {
    constexpr std::string_view KEY = "btime ";
    if (line.substr(0, KEY.size()) != KEY) continue;
    long long value = 0;
    const std::string_view number = line.substr(KEY.size());
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
  }
  return 0;
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

SeenDescriptors read_descriptors(pid_t pid, size_t limit) {
  SeenDescriptors seen;
  const int fd = open(proc_path(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    seen.hidden = fd < 0 && (errno == EACCES || errno == EPERM);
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

DescriptorSockets first_descriptors(const SeenDescriptors& seen, size_t limit) {
  DescriptorSockets answer;
  answer.looked_at = std::min(seen.looked_at, limit);
  answer.hidden = seen.hidden;
  for (const auto& [place, inode] : seen.sockets) {
    if (place < limit) answer.inodes.push_back(inode);
  }
  return answer;
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  const std::optional<std::string> stat = read_process_file(pid, "stat");
  return stat ? start_ticks_in_stat(*stat) : std::nullopt;
}

bool is_running(pid_t pid) { return process_start_ticks(pid).has_value(); }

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
  const std::optional<unsigned long long> ticks = process_start_ticks(pid);
  if (!ticks || (start_ticks && ticks != start_ticks)) {
    close(fd);
    return false;
  }
  held_.emplace_back(pid, fd);
  return true;
}

bool HeldProcesses::holds(pid_t pid) const {
  return std::any_of(held_.begin(), held_.end(), [pid](const auto& held) { return held.first == pid; });
}

std::vector<std::pair<pid_t, int>> HeldProcesses::terminate() const {
  std::vector<std::pair<pid_t, int>> failed;
  for (const auto& [pid, fd] : held_) {
    if (syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) failed.emplace_back(pid, errno);
  }
  std::sort(failed.begin(), failed.end());
  return failed;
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

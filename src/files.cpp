#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "identity.hpp"

bool only_root_can_change(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---- Locks ----

FileLock::FileLock(int fd, int open_error) : fd_(fd), error_(fd < 0 ? open_error : 0) {
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock FileLock::adopt(int fd) {
  FileLock lock;
  lock.fd_ = fd;
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

// ---- Opening a log where another user may have laid the way ----

namespace {

constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int LOG_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t LOG_MODE = 0644;
// As many symbolic links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

const std::string NOT_A_COMPONENT = "ディレクトリやファイルの名前として使えません";
const std::string NOT_A_DIRECTORY = "ディレクトリではありません";
const std::string LINK_OTHERS_CAN_PLANT = "root 以外のユーザーが置けるシンボリックリンクです";
const std::string TOO_MANY_LINKS = "シンボリックリンクが多すぎます";
const std::string FILE_IS_A_LINK = "シンボリックリンクです";
const std::string NOT_A_REGULAR_FILE = "通常のファイルではありません";
const std::string OTHERS_CAN_WRITE = "root のディレクトリですが、ほかのユーザーも書き込めます";
const std::string PERMISSION_DENIED = "アクセス権がありません";
const std::string CANNOT_OPEN = "開けません";

// Where a walk has got to: the directory open (O_PATH) and its path as
// walked, for messages.
struct Position {
  std::optional<FileDescriptor> directory;
  std::string path;
};

enum class WalkOutcome { reached, absent, refused };

struct Stop {
  std::string reason;
  std::string path;
  int error = 0;
};

// Opens a starting directory: "/" or the current one.
bool start_at(Position& at, const std::string& path, Stop& stop) {
  const int fd = open(path.c_str(), DIRECTORY_FLAGS);
  if (fd < 0) {
    const int error = errno;
    stop = {CANNOT_OPEN, path, error};
    return false;
  }
  at.directory.emplace(fd);
  at.path = path;
  return true;
}

WalkOutcome walk(Position& at, const std::vector<std::string>& parts, int& links_left, Stop& stop);

// Goes from the directory at `at` into its entry `name`, following a link
// there only when `at` can be changed by root alone.
WalkOutcome step(Position& at, const std::string& name, int& links_left, Stop& stop) {
  const std::string path = joined_path(at.path, name);
  const int fd = openat(at.directory->fd, name.c_str(), DIRECTORY_FLAGS);
  if (fd >= 0) {
    at.directory.emplace(fd);  // closes the one above
    at.path = path;
    return WalkOutcome::reached;
  }
  const int error = errno;
  if (error == ENOENT) {
    stop = {"", path, error};
    return WalkOutcome::absent;
  }
  if (error != ENOTDIR && error != ELOOP) {
    stop = {error == EACCES || error == EPERM ? PERMISSION_DENIED : CANNOT_OPEN, path, error};
    return WalkOutcome::refused;
  }
  // Not a directory itself: a link, or something else entirely.
  struct stat entry;
  if (fstatat(at.directory->fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    const int gone = errno;  // ENOENT: removed since
    stop = {gone == ENOENT ? "" : CANNOT_OPEN, path, gone};
    return gone == ENOENT ? WalkOutcome::absent : WalkOutcome::refused;
  }
  if (!S_ISLNK(entry.st_mode)) {
    stop = {NOT_A_DIRECTORY, path, ENOTDIR};
    return WalkOutcome::refused;
  }
  struct stat holder;
  if (fstat(at.directory->fd, &holder) != 0) {
    const int error = errno;
    stop = {CANNOT_OPEN, at.path, error};
    return WalkOutcome::refused;
  }
  if (!only_root_can_change(holder)) {
    stop = {LINK_OTHERS_CAN_PLANT, path, 0};
    return WalkOutcome::refused;
  }
  if (--links_left < 0) {
    stop = {TOO_MANY_LINKS, path, ELOOP};
    return WalkOutcome::refused;
  }
  // The link can't change under us: only root may change its directory.
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlinkat(at.directory->fd, name.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<size_t>(length) >= target.size()) {
    const int error = length < 0 ? errno : ENAMETOOLONG;
    stop = {CANNOT_OPEN, path, error};
    return WalkOutcome::refused;
  }
  target.resize(static_cast<size_t>(length));
  if (!target.empty() && target[0] == '/' && !start_at(at, "/", stop)) return WalkOutcome::refused;
  return walk(at, path_names(target), links_left, stop);
}

WalkOutcome walk(Position& at, const std::vector<std::string>& parts, int& links_left, Stop& stop) {
  for (const std::string& part : parts) {
    const WalkOutcome outcome = step(at, part, links_left, stop);
    if (outcome != WalkOutcome::reached) return outcome;
  }
  return WalkOutcome::reached;
}

// Who the log is opened as, judged by the directory that holds it: nothing
// for the process itself (root's own directory), the owner's account when
// another user may change it, or a refusal.
enum class Opener { itself, owner, refused };

Opener opener_for(const struct stat& directory) {
  if (only_root_can_change(directory)) return Opener::itself;
  if (directory.st_uid == 0) return Opener::refused;
  return Opener::owner;
}

int open_log_file(int directory, const std::string& file) {
  return openat(directory, file.c_str(), LOG_FLAGS, LOG_MODE);
}

// The result for a log that is not opened. (LogOpen holds a descriptor and
// can't be moved, so each result is made where it is returned.)
LogOpen refusal(const std::string& reason, const std::string& path, int error) {
  return LogOpen{LogOutcome::refused, FileDescriptor(-1), reason, path, error};
}

// Why opening the log file failed, from errno: ELOOP is a link, never
// followed; ENXIO a FIFO with no reader, or a device file with no device.
const std::string& open_failure_reason(int error) {
  if (error == ELOOP) return FILE_IS_A_LINK;
  if (error == ENXIO || error == EISDIR) return NOT_A_REGULAR_FILE;
  if (error == EACCES || error == EPERM) return PERMISSION_DENIED;
  return CANNOT_OPEN;
}

}  // namespace

bool is_single_path_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

namespace {

// Walks to the directory that holds the log and looks at it; nothing when
// it was reached (`at` then holds it, `directory` its status), else the
// outcome to give back, with `stop` saying why.
std::optional<LogOutcome> walk_to_log_directory(const std::string& base, const std::vector<std::string>& components,
                                                const std::string& file, Position& at, struct stat& directory,
                                                Stop& stop) {
  for (const std::string& name : components) {
    if (!is_single_path_component(name)) {
      stop = {NOT_A_COMPONENT, name, 0};
      return LogOutcome::refused;
    }
  }
  if (!is_single_path_component(file)) {
    stop = {NOT_A_COMPONENT, file, 0};
    return LogOutcome::refused;
  }
  int links_left = MAX_LINKS;
  const bool absolute = !base.empty() && base[0] == '/';
  if (!start_at(at, absolute ? "/" : ".", stop)) return LogOutcome::refused;
  std::vector<std::string> parts = path_names(base);
  parts.insert(parts.end(), components.begin(), components.end());
  switch (walk(at, parts, links_left, stop)) {
    case WalkOutcome::reached:
      if (fstat(at.directory->fd, &directory) == 0) return std::nullopt;
      stop = {CANNOT_OPEN, at.path, errno};
      return LogOutcome::refused;
    case WalkOutcome::absent: return LogOutcome::no_directory;
    case WalkOutcome::refused: return LogOutcome::refused;
  }
  return LogOutcome::refused;
}

// Opens the log's entry with `open_entry`, as whoever the holding
// directory's owner makes the opener: the descriptor, or -1 with `error`;
// nothing when root's directory is open to others, so nobody may.
template <class OpenEntry>
std::optional<int> open_as_opener(const struct stat& directory, int& error, const OpenEntry& open_entry) {
  int fd = -1;
  switch (opener_for(directory)) {
    case Opener::itself:
      fd = open_entry();
      error = errno;
      break;
    case Opener::owner: {
      const ActingAs owner(account_of_owner(directory.st_uid, directory.st_gid));
      fd = open_entry();
      error = errno;
      break;
    }
    case Opener::refused:
      return std::nullopt;
  }
  return fd;
}

// The result for a log whose directory was not reached.
LogOpen not_reached(LogOutcome outcome, const Stop& stop) {
  if (outcome == LogOutcome::no_directory) return LogOpen{outcome, FileDescriptor(-1), "", stop.path, stop.error};
  return refusal(stop.reason, stop.path, stop.error);
}

// Hands over an open log, made blocking again; closed when that fails.
LogOpen blocking(int fd, const std::string& path) {
  FileDescriptor opened(fd);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refusal(CANNOT_OPEN, path, errno);
  opened.fd = -1;  // now the result's
  return LogOpen{LogOutcome::opened, FileDescriptor(fd), "", path, 0};
}

}  // namespace

LogOpen open_log_for_append(const std::string& base, const std::vector<std::string>& components,
                            const std::string& file) {
  Position at;
  struct stat directory;
  Stop stop;
  if (const std::optional<LogOutcome> outcome = walk_to_log_directory(base, components, file, at, directory, stop)) {
    return not_reached(*outcome, stop);
  }
  const std::string path = joined_path(at.path, file);
  int error = 0;
  const std::optional<int> opened_fd =
      open_as_opener(directory, error, [&] { return open_log_file(at.directory->fd, file); });
  if (!opened_fd) return refusal(OTHERS_CAN_WRITE, at.path, 0);
  const int fd = *opened_fd;
  if (fd < 0) return refusal(open_failure_reason(error), path, error);

  // Looked at before it is handed over: closed again when it is refused.
  FileDescriptor opened(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return refusal(CANNOT_OPEN, path, errno);
  if (!S_ISREG(st.st_mode)) return refusal(NOT_A_REGULAR_FILE, path, 0);
  opened.fd = -1;
  return blocking(fd, path);
}

LogOpen open_log_for_reading(const std::string& base, const std::vector<std::string>& components,
                             const std::string& file) {
  Position at;
  struct stat directory;
  Stop stop;
  if (const std::optional<LogOutcome> outcome = walk_to_log_directory(base, components, file, at, directory, stop)) {
    return not_reached(*outcome, stop);
  }
  const std::string path = joined_path(at.path, file);
  // O_PATH with O_NOFOLLOW gives the link itself when the entry is one.
  int error = 0;
  const std::optional<int> found_fd = open_as_opener(directory, error, [&] {
    return openat(at.directory->fd, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  });
  if (!found_fd) return refusal(OTHERS_CAN_WRITE, at.path, 0);
  const int found = *found_fd;
  if (found < 0 && error == ENOENT) return LogOpen{LogOutcome::no_file, FileDescriptor(-1), "", path, error};
  if (found < 0) return refusal(open_failure_reason(error), path, error);
  const FileDescriptor found_closer(found);
  struct stat st;
  if (fstat(found, &st) != 0) return refusal(CANNOT_OPEN, path, errno);
  if (S_ISLNK(st.st_mode)) return refusal(FILE_IS_A_LINK, path, 0);
  if (!S_ISREG(st.st_mode)) return refusal(NOT_A_REGULAR_FILE, path, 0);
  // Reopened as the same opener: the owner's read permission is what counts.
  const int fd = *open_as_opener(directory, error, [&] { return reopen_for_reading(found); });
  if (fd < 0) return refusal(open_failure_reason(error), path, error);
  return blocking(fd, path);
}

// ---- Reading a file another user controls ----

namespace {

// Where the kernel shows this process's open descriptors; opening one of its
// entries opens the very file the descriptor refers to, with a fresh
// permission check, whatever its path leads to by now.
constexpr const char* OWN_DESCRIPTORS = "/proc/self/fd/";

}  // namespace

int reopen_for_reading(int path_fd) {
  const std::string own = OWN_DESCRIPTORS + std::to_string(path_fd);
  return open(own.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ReadResult read_regular_file(const std::string& path, size_t limit) {
  // Found first without opening it (O_PATH opens no device and waits on no
  // FIFO), and only a regular file is then opened for reading.
  const int found = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (found < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {ReadOutcome::missing, {}, error};
    return {ReadOutcome::error, {}, error};
  }
  const FileDescriptor path_closer(found);
  struct stat st;
  if (fstat(found, &st) != 0) return {ReadOutcome::error, {}, errno};
  if (!S_ISREG(st.st_mode)) return {ReadOutcome::not_regular, {}, 0};
  if (static_cast<unsigned long long>(st.st_size) > limit) return {ReadOutcome::too_large, {}, 0};
  const int fd = reopen_for_reading(found);
  if (fd < 0) return {ReadOutcome::error, {}, errno};
  const FileDescriptor closer(fd);
  return read_open_file(fd, limit);
}

ReadResult read_kernel_file(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {ReadOutcome::missing, {}, error};
    return {ReadOutcome::error, {}, error};
  }
  const FileDescriptor closer(fd);
  return read_open_file(fd, limit);
}

ReadResult read_open_file(int fd, size_t limit) {
  // One byte more than the limit is asked for, to tell a file that grew past
  // it from one that ends there.
  const size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  std::string content;
  char buffer[65536];
  while (content.size() < wanted) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, wanted - content.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::error, {}, errno};
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  if (content.size() > limit) return {ReadOutcome::too_large, {}, 0};
  return {ReadOutcome::content, std::move(content), 0};
}

std::string joined_path(const std::string& directory, std::string_view name) {
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

#include "file_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "failure.hpp"

namespace {

// Where a program named without a slash is looked for when PATH is unset,
// as the C library does.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

constexpr mode_t READ = 4;
constexpr mode_t WRITE = 2;
constexpr mode_t EXECUTE = 1;

mode_t wanted_bits(Access access) {
  switch (access) {
    case Access::read: return READ;
    case Access::execute: return EXECUTE;
    case Access::write: return WRITE | EXECUTE;
  }
  return READ;
}

// The permission bits of `st` that apply to the account: owner, else group,
// else others. The superuser may read and search anything, and execute a
// file that has any execute bit.
bool permits(const struct stat& st, const Account& account, mode_t wanted) {
  if (account.uid == 0) return wanted != EXECUTE || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
  mode_t bits = st.st_mode & 07;
  if (st.st_uid == account.uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (std::find(account.groups.begin(), account.groups.end(), st.st_gid) != account.groups.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & wanted) == wanted;
}

// The directories that lead to `path`, outermost first: "/", "/home", ...
// up to its parent; for a relative path, those under the current directory.
std::vector<std::string> directories_on_the_way(const std::string& path) {
  std::vector<std::string> directories;
  if (!path.empty() && path[0] == '/') directories.push_back("/");
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    directories.push_back(path.substr(0, slash));
  }
  return directories;
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

namespace {

Account account_of(const passwd& entry) {
  Account account{entry.pw_name, entry.pw_uid, entry.pw_gid, {}};
  int count = 16;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) >= 0) break;
    if (count <= wanted) count = wanted * 2;  // no size given back: try a larger list
  }
  account.groups.resize(static_cast<size_t>(count));
  return account;
}

}  // namespace

std::optional<Account> find_account(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) return std::nullopt;
  return account_of(*entry);
}

std::optional<std::string> access_refused_at(const std::string& path, const Account& account, Access access) {
  std::vector<std::string> directories = directories_on_the_way(path);
  if (const std::optional<std::string> real = resolved(path)) {
    for (std::string& directory : directories_on_the_way(*real)) directories.push_back(std::move(directory));
  }
  struct stat st;
  for (const std::string& directory : directories) {
    if (stat(directory.c_str(), &st) == 0 && !permits(st, account, EXECUTE)) return directory;
  }
  if (stat(path.c_str(), &st) == 0 && !permits(st, account, wanted_bits(access))) return path;
  return std::nullopt;
}

namespace {

// What stat tells of the path: nothing when it is a regular file, else the
// probe that says what is wrong.
std::optional<FileProbe> not_a_usable_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileProbe{Probe::missing, errno, std::nullopt};
    return FileProbe{Probe::unexaminable, errno, std::nullopt};
  }
  if (!S_ISREG(st.st_mode)) return FileProbe{Probe::not_regular, 0, std::nullopt};
  return std::nullopt;
}

}  // namespace

FileProbe probe_file(const std::string& path, Access access) {
  if (std::optional<FileProbe> wrong = not_a_usable_file(path)) return *wrong;
  if (faccessat(AT_FDCWD, path.c_str(), access == Access::read ? R_OK : X_OK, AT_EACCESS) != 0) {
    return {Probe::refused, errno, std::nullopt};
  }
  return {};
}

FileProbe probe_file_as(const std::string& path, const Account* account, Access access) {
  if (std::optional<FileProbe> wrong = not_a_usable_file(path)) return *wrong;
  if (!account) return {};
  if (std::optional<std::string> refused = access_refused_at(path, *account, access)) {
    return {Probe::refused, 0, std::move(refused)};
  }
  return {};
}

FileProbe probe_directory_as(const std::string& path, const Account& account, Access access) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Probe::missing, errno, std::nullopt};
    return {Probe::unexaminable, errno, std::nullopt};
  }
  if (!S_ISDIR(st.st_mode)) return {Probe::not_regular, 0, std::nullopt};
  if (std::optional<std::string> refused = access_refused_at(path, account, access)) {
    return {Probe::refused, 0, std::move(refused)};
  }
  return {};
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string directories = path_variable ? path_variable : DEFAULT_PATH;
  std::optional<std::string> existing;
  size_t start = 0;
  for (;;) {
    const size_t colon = directories.find(':', start);
    const size_t length = colon == std::string::npos ? std::string::npos : colon - start;
    const std::string directory = directories.substr(start, length);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      if (!existing) existing = candidate;
    }
    if (colon == std::string::npos) return existing;
    start = colon + 1;
  }
}

// ---- Acting as another user ----

namespace {

// setfsuid and setfsgid give back the previous ID whether or not they
// changed it; asking again with an ID that is never valid changes nothing
// and tells what is in force.
constexpr uid_t QUERY_UID = static_cast<uid_t>(-1);
constexpr gid_t QUERY_GID = static_cast<gid_t>(-1);

uid_t current_fsuid() { return static_cast<uid_t>(setfsuid(QUERY_UID)); }
gid_t current_fsgid() { return static_cast<gid_t>(setfsgid(QUERY_GID)); }

// The process's supplementary groups; nothing when they can't be read.
std::optional<std::vector<gid_t>> current_groups() {
  for (;;) {
    const int count = getgroups(0, nullptr);
    if (count < 0) return std::nullopt;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the list grew meanwhile
  }
}

bool set_groups(const std::vector<gid_t>& groups) { return setgroups(groups.size(), groups.data()) == 0; }

bool set_fsgid(gid_t gid) {
  setfsgid(gid);
  return current_fsgid() == gid;
}

bool set_fsuid(uid_t uid) {
  setfsuid(uid);
  return current_fsuid() == uid;
}

[[noreturn]] void fail_to_act_as(const Account& account, const char* call, int error) {
  throw Failure("cannot act as user " + std::to_string(account.uid) + ": " + call + ": " + std::strerror(error));
}

}  // namespace

ActingAs::ActingAs(const Account& account) {
  if (geteuid() != 0) return;
  std::optional<std::vector<gid_t>> groups = current_groups();
  if (!groups) fail_to_act_as(account, "getgroups", errno);
  previous_groups_ = std::move(*groups);
  previous_gid_ = current_fsgid();
  previous_uid_ = current_fsuid();

  // setfsgid and setfsuid set no errno; failing, they lack the capability.
  const char* failed = nullptr;
  int error = EPERM;
  if (!set_groups(account.groups)) {
    failed = "setgroups";
    error = errno;
  } else if (!set_fsgid(account.gid)) {
    failed = "setfsgid";
  } else if (!set_fsuid(account.uid)) {
    failed = "setfsuid";
  }
  if (failed) {
    restore();
    fail_to_act_as(account, failed, error);
  }
  switched_ = true;
}

ActingAs::~ActingAs() {
  if (switched_) restore();
}

void ActingAs::restore() const {
  // The user first: while it is another user's, the process lacks root's
  // file-system capabilities, though not the right to change its IDs.
  if (!set_fsuid(previous_uid_) || !set_fsgid(previous_gid_) || !set_groups(previous_groups_)) std::abort();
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

bool changeable_by_root_alone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string joined(const std::string& directory, std::string_view name) {
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// The parts of a path between slashes, empty ones and "." left out.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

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
  const std::string path = joined(at.path, name);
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
  if (!changeable_by_root_alone(holder)) {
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
  return walk(at, split_path(target), links_left, stop);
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
  if (changeable_by_root_alone(directory)) return Opener::itself;
  if (directory.st_uid == 0) return Opener::refused;
  return Opener::owner;
}

// The account of a directory's owner; one without a passwd entry has the
// directory's group and no other.
Account owner_of(const struct stat& directory) {
  if (const passwd* entry = getpwuid(directory.st_uid)) return account_of(*entry);
  return Account{"", directory.st_uid, directory.st_gid, {directory.st_gid}};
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

// Walks to the directory that holds the log; nothing when it was reached
// (`at` then holds it), else the result to give back.
std::optional<LogOutcome> walk_to_log_directory(const std::string& base, const std::vector<std::string>& components,
                                                const std::string& file, Position& at, Stop& stop) {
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
  std::vector<std::string> parts = split_path(base);
  parts.insert(parts.end(), components.begin(), components.end());
  switch (walk(at, parts, links_left, stop)) {
    case WalkOutcome::reached: return std::nullopt;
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
      const ActingAs owner(owner_of(directory));
      fd = open_entry();
      error = errno;
      break;
    }
    case Opener::refused:
      return std::nullopt;
  }
  return fd;
}

}  // namespace

LogOpen open_log_for_append(const std::string& base, const std::vector<std::string>& components,
                            const std::string& file) {
  Position at;
  Stop stop;
  if (const std::optional<LogOutcome> outcome = walk_to_log_directory(base, components, file, at, stop)) {
    if (*outcome == LogOutcome::no_directory) {
      return LogOpen{LogOutcome::no_directory, FileDescriptor(-1), "", stop.path, stop.error};
    }
    return refusal(stop.reason, stop.path, stop.error);
  }

  const std::string path = joined(at.path, file);
  struct stat directory;
  if (fstat(at.directory->fd, &directory) != 0) return refusal(CANNOT_OPEN, at.path, errno);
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
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refusal(CANNOT_OPEN, path, errno);
  opened.fd = -1;  // now the result's
  return LogOpen{LogOutcome::opened, FileDescriptor(fd), "", path, 0};
}

LogOpen open_log_for_reading(const std::string& base, const std::vector<std::string>& components,
                             const std::string& file) {
  Position at;
  Stop stop;
  if (const std::optional<LogOutcome> outcome = walk_to_log_directory(base, components, file, at, stop)) {
    if (*outcome == LogOutcome::no_directory) {
      return LogOpen{LogOutcome::no_directory, FileDescriptor(-1), "", stop.path, stop.error};
    }
    return refusal(stop.reason, stop.path, stop.error);
  }

  const std::string path = joined(at.path, file);
  struct stat directory;
  if (fstat(at.directory->fd, &directory) != 0) return refusal(CANNOT_OPEN, at.path, errno);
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
  FileDescriptor opened(fd);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refusal(CANNOT_OPEN, path, errno);
  opened.fd = -1;
  return LogOpen{LogOutcome::opened, FileDescriptor(fd), "", path, 0};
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

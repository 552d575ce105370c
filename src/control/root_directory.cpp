/*
 * Opens directories and files of root's own state and takes locks on files there, turning down
 * what fails the ownership and type checks. take_root_lock drives the rest: it makes the
 * directory, opens and checks it, opens the file relative to that descriptor, then polls for the
 * lock. Reasons for failure travel back as text through out parameters, and a descriptor that
 * fails its check is closed first.
 */
#include "control/root_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr mode_t DIRECTORY_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

std::string describe(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

int open_root_directory(const std::string& dir, std::string& reason) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link may fail with either errno, so
    // both give one message.
    reason = (errno == ELOOP || errno == ENOTDIR) ? dir + ": not a directory" : describe("cannot open", dir, errno);
    return -1;
  }
  struct stat st;
  // Examined through the descriptor, not the path: what is judged is what the caller gets, even if
  // the path is renamed meanwhile.
  if (fstat(fd, &st) != 0) {
    reason = describe("cannot examine", dir, errno);
    close(fd);
    return -1;
  }
  if (!only_root_can_change(st)) {
    reason = dir + ": not a directory that only root can change";
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> distrust_root_file(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return describe("cannot examine", path, errno);
  if (!S_ISREG(st.st_mode) || !only_root_can_change(st)) return path + ": not a regular file that only root can change";
  return std::nullopt;
}

int open_root_file(int dir_fd, const std::string& dir, const std::string& file, std::string& reason) {
  const std::string path = dir + "/" + file;
  // Looked up in the directory already checked; `dir` serves only the messages. Without O_EXCL an
  // existing file is opened as it is, and FILE_MODE applies only to a new one, hence the check
  // that follows.
  const int fd = openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    reason = errno == ELOOP ? path + ": a symbolic link" : describe("cannot open", path, errno);
    return -1;
  }
  if (std::optional<std::string> distrust = distrust_root_file(fd, path)) {
    reason = *distrust;
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// How often a lock that another process holds is tried again.
constexpr std::chrono::milliseconds LOCK_POLL_INTERVAL{20};

// Waits for the lock on `fd` (the file at `path`) as `wait` says: true
// when it is held, else false with the reason in `result` and, when it
// stayed busy, the holder last seen in `holder`.
bool wait_for_lock(int fd, const std::string& path, const LockWait& wait, RecordsResult& result,
                   std::optional<LockHolder>& holder) {
  const auto began = std::chrono::steady_clock::now();
  // Without a callback this starts true, so the loop never calls it; otherwise it is called at
  // most once.
  bool told = !wait.waiting;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      result = {RecordsResult::Outcome::failed, describe("cannot lock", path, errno)};
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    // None when it was let go meanwhile: looked at again next time.
    if (!told && waited >= wait.patience && (holder = flock_holder(fd))) {
      told = true;
      wait.waiting(*holder);
    }
    // Tested after a try, so even a bound of zero gets one attempt.
    if (waited >= wait.bound) {
      holder = flock_holder(fd);
      result = {RecordsResult::Outcome::busy, path + ": held by another process"};
      return false;
    }
    // The last sleep is cut short: with a bound of 50 ms and 45 ms waited it lasts 5 ms, not 20,
    // and one more try follows.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOCK_POLL_INTERVAL, wait.bound - waited));
  }
}

}  // namespace

FileLock take_root_lock(const std::string& dir, const std::string& file, const LockWait& wait, RecordsResult& result,
                        std::optional<LockHolder>& holder) {
  // The umask can only narrow the mode: the directory is root's alone.
  if (mkdir(dir.c_str(), DIRECTORY_MODE) != 0 && errno != EEXIST) {
    result = {RecordsResult::Outcome::failed, describe("cannot create directory", dir, errno)};
    return {};
  }
  std::string reason;
  const FileDescriptor directory{open_root_directory(dir, reason)};
  if (directory.fd < 0) {
    result = {RecordsResult::Outcome::failed, reason};
    return {};
  }
  const int fd = open_root_file(directory.fd, dir, file, reason);
  if (fd < 0) {
    result = {RecordsResult::Outcome::failed, reason};
    return {};
  }
  if (!wait_for_lock(fd, dir + "/" + file, wait, result, holder)) {
    close(fd);
    return {};
  }
  // The flock lasts while the open file does, so the descriptor is handed on open.
  return FileLock::adopt(fd);
}

std::string name_file(const std::string& prefix, const std::string& name, const std::string& suffix) {
  unsigned long long hash = 14695981039346656037ULL;
  for (const char c : name) {
    // Without the cast, a byte above 127 could be sign-extended and alter the upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  // Sixteen digits, zero-padded, and the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", hash);
  return prefix + hex + suffix;
}

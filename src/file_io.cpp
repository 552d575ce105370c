#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "failure.hpp"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw Failure(what + " " + path + ": " + std::strerror(error));
}

std::string parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last component of a path.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// How the temporary files beside `path` are named: this prefix, with a mark
// that no administrator's copy of the file (`.servers.json.backup`) carries,
// then the six letters and digits that mkostemp puts in place of
// TEMPORARY_SUFFIX.
constexpr std::string_view TEMPORARY_MARK = ".zarv-tmp-";
std::string temporary_prefix(const std::string& path) {
  std::string prefix = ".";
  prefix += base_name(path);
  prefix += TEMPORARY_MARK;
  return prefix;
}
constexpr std::string_view TEMPORARY_SUFFIX = "XXXXXX";

// How many symbolic links in a row are followed, as the kernel does.
constexpr int MAX_LINKS = 40;

// The path that a chain of symbolic links at `path` ends at (a relative
// link taken from the link's own directory), `path` itself when no link is
// there; the errno when one can't be read or the chain is too long.
std::string follow_final_links(const std::string& path, int& error) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    char buffer[4096];
    const ssize_t n = readlink(target.c_str(), buffer, sizeof buffer);
    if (n < 0) {
      error = errno == EINVAL || errno == ENOENT ? 0 : errno;  // not a link, or nothing there
      return target;
    }
    if (static_cast<size_t>(n) == sizeof buffer) {
      error = ENAMETOOLONG;
      return target;
    }
    if (hops == MAX_LINKS) {
      error = ELOOP;
      return target;
    }
    const std::string link(buffer, static_cast<size_t>(n));
    target = !link.empty() && link.front() == '/' ? link : parent_directory(target) + "/" + link;
  }
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + TEMPORARY_SUFFIX.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size())) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

mode_t default_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes a rename in a directory durable; a failure here is not worth failing
// the command for, as the rename itself has already happened.
void sync_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool read_file_in_pieces(const std::string& path, const std::function<void(std::string_view)>& take) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("cannot open", path, errno);
  }
  const FileDescriptor closer{fd};  // `take` may throw
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    take(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_directory_following_links(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) close(fd);
}

FileDescriptor open_for_append(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open", path, errno);
  return FileDescriptor(fd);
}

int write_to(int fd, std::string_view text) { return write_all(fd, text) ? 0 : errno; }

bool exists_without_following(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) fail("cannot examine", path, errno);
  return false;
}

void make_directories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail("cannot create directory", path, ENOTDIR);
    return;
  }
  const std::string parent = parent_directory(path);
  if (parent != path) make_directories(parent);
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create directory", path, errno);
}

namespace {

// Whether an access check failed for want of permission, rather than for
// something that the write itself will report (a read-only file system, a
// file where a directory should be).
bool is_refusal(int error) { return error == EACCES || error == EPERM; }

}  // namespace

bool may_write_in(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) {
    if (is_refusal(errno)) return false;
    const std::string parent = parent_directory(directory);
    return errno != ENOENT || parent == directory || may_write_in(parent);
  }
  if (!S_ISDIR(st.st_mode)) return true;
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || !is_refusal(errno);
}

bool may_write_file(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || !is_refusal(errno);
}

namespace {

// The status of the file that a replacement takes over from, or nothing when
// there is none yet. Anything but "no such file" keeps the replacement from
// being written: it would otherwise come out with the wrong owner and mode.
std::optional<struct stat> file_to_replace(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return st;
  if (errno != ENOENT) fail("cannot examine", path, errno);
  return std::nullopt;
}

// Writes the content to a new temporary file beside `path`, synced, with the
// owner and permission bits of `old` when given; returns its name. On
// failure it is removed again.
std::string write_temporary(const std::string& path, std::string_view content, const std::optional<struct stat>& old) {
  std::string temp = parent_directory(path) + "/" + temporary_prefix(path) + std::string(TEMPORARY_SUFFIX);
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a file in", parent_directory(path), errno);

  bool ok = write_all(fd, content);
  // The owner goes first: changing it clears the set-user-ID and
  // set-group-ID bits, which the mode then puts back. Keeping the owner only
  // works for root; anyone else keeps owning what they write.
  if (ok && old) (void)!fchown(fd, old->st_uid, old->st_gid);
  ok = ok && fchmod(fd, old ? (old->st_mode & 07777) : default_file_mode()) == 0 && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    fail("cannot write", path, error);
  }
  return temp;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content) {
  int error = 0;
  const std::string target = follow_final_links(path, error);
  if (error) fail("cannot examine", path, error);
  const std::optional<struct stat> old = file_to_replace(target);
  const std::string temp = write_temporary(target, content, old);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    unlink(temp.c_str());
    fail("cannot write", target, error);
  }
  sync_directory(parent_directory(target));
}

void create_file_atomically(const std::string& path, std::string_view content) {
  const std::string temp = write_temporary(path, content, std::nullopt);
  // A second name for the finished file; unlike a rename, this fails rather
  // than replace whatever has appeared at the path meanwhile.
  const bool linked = link(temp.c_str(), path.c_str()) == 0;
  const int error = errno;
  unlink(temp.c_str());
  if (!linked) fail("cannot create", path, error);
  sync_directory(parent_directory(path));
}

void remove_stale_temporaries(const std::string& path) {
  int error = 0;
  const std::string target = follow_final_links(path, error);
  if (error) return;
  const std::string prefix = temporary_prefix(target);
  DIR* listing = opendir(parent_directory(target).c_str());
  if (!listing) return;
  const int dir_fd = dirfd(listing);
  const uid_t own = geteuid();
  while (const dirent* entry = readdir(listing)) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == own)
      unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(listing);
}

PrivateWrite write_in_private_directory(const std::string& path, std::string_view content) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") fail("cannot write", path, EISDIR);

  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return PrivateWrite::missing;
    if (errno == ELOOP || errno == ENOTDIR) return PrivateWrite::not_a_directory;
    fail("cannot open directory", directory, errno);
  }
  const FileDescriptor dir(dir_fd);
  struct stat st;
  if (fstat(dir.fd, &st) != 0) fail("cannot examine", directory, errno);
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return PrivateWrite::shared;
  }

  // Nobody else makes entries here, so a temporary file of this name is one
  // a killed run of the same process ID left behind.
  const std::string temp = "." + name + "." + std::to_string(getpid()) + ".tmp";
  constexpr int TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir.fd, temp.c_str(), TEMP_FLAGS, 0644);
  if (fd < 0 && errno == EEXIST && unlinkat(dir.fd, temp.c_str(), 0) == 0) {
    fd = openat(dir.fd, temp.c_str(), TEMP_FLAGS, 0644);
  }
  if (fd < 0) fail("cannot create", directory + "/" + temp, errno);
  int error = 0;
  const char* step = "cannot write";
  {
    const FileDescriptor file(fd);
    if (fchmod(file.fd, 0644) != 0) {
      error = errno;
      step = "cannot set the mode of";
    } else if ((error = write_to(file.fd, content)) != 0) {
    } else if (fsync(file.fd) != 0) {
      error = errno;
      step = "cannot sync";
    }
  }
  if (error == 0 && renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
    error = errno;
    step = "cannot rename the temporary file to";
  }
  if (error != 0) {
    (void)unlinkat(dir.fd, temp.c_str(), 0);  // removed where it can be; the failure is what is reported
    fail(step, path, error);
  }
  (void)fsync(dir.fd);  // the rename made durable where the file system can; it is in place either way
  return PrivateWrite::written;
}

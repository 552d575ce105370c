#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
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

void write_file_atomically(const std::string& path, std::string_view content) {
  const std::string dir = parent_directory(path);
  std::string temp = dir + "/." + path.substr(dir.size() + 1) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a file in", dir, errno);

  struct stat old;
  const bool replacing = stat(path.c_str(), &old) == 0;
  const mode_t mode = replacing ? (old.st_mode & 07777) : default_file_mode();
  bool ok = write_all(fd, content) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int error = errno;
  // Keeping the owner only works for root; anyone else keeps owning what they write.
  if (ok && replacing) (void)!fchown(fd, old.st_uid, old.st_gid);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    fail("cannot write", path, error);
  }
  sync_directory(dir);
}

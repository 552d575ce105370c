#include "control/executable.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>

#include "files.hpp"
#include "identity.hpp"

namespace {

constexpr int STEP_FLAGS = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// As many symbolic links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;
// As many interpreters as the kernel goes through for one exec.
constexpr int MAX_INTERPRETERS = 5;
// How much of a file the kernel reads to find a "#!" line (BINPRM_BUF_SIZE).
constexpr size_t SCRIPT_HEADER_SIZE = 256;

using Descriptor = std::shared_ptr<const FileDescriptor>;

// A directory on the way. It counts once a name is taken from it: its
// owner (or, without the sticky bit, anyone who may write to it) could have
// put something else under that name. Going back out of it by ".." takes
// no name of its own.
struct Directory {
  Descriptor fd;
  std::string path;
  struct stat st;
  bool noted = false;
};

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A directory where others may add names, but replace only their own
// entries (the sticky bit, as on /tmp).
bool sticky_and_open(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0 && writable_by_others(st); }

// Notes who besides root can change what is at `path`, as the kind of
// thing it is can be changed.
void note(std::vector<ChangeableStep>& changeable, const std::string& path, const struct stat& st) {
  bool others = false;
  if (S_ISDIR(st.st_mode)) {
    // With the sticky bit, an entry is replaced only by its owner (noted
    // with the entry) or the directory's; anyone else may only add names.
    others = writable_by_others(st) && (st.st_mode & S_ISVTX) == 0;
  } else if (!S_ISLNK(st.st_mode)) {
    others = writable_by_others(st);  // a link's own mode means nothing
  }
  if (st.st_uid != 0 || others) changeable.push_back({path, st.st_uid, others});
}

// Where a walk is: the directories from "/" to the current one, so that
// ".." goes back to the one it came from, as the kernel goes to the parent.
struct Walk {
  std::vector<Directory> way;
  std::vector<ChangeableStep>& changeable;
  int links_left = MAX_LINKS;
};

int start_at_root(Walk& walk) {
  walk.links_left = MAX_LINKS;
  const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Directory root{std::make_shared<const FileDescriptor>(fd), "/", {}};
  if (fstat(fd, &root.st) != 0) return errno;
  walk.way.assign(1, std::move(root));
  return 0;
}

// The target of the link open as `fd` (O_PATH, not followed), or nothing
// with errno set.
std::optional<std::string> link_target(int fd) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlinkat(fd, "", target.data(), target.size());
  if (length < 0) return std::nullopt;
  if (static_cast<size_t>(length) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  target.resize(static_cast<size_t>(length));
  return target;
}

// What walking a path reached: the file, and the directory that holds the
// path's own last name.
struct Reached {
  int error = 0;
  Descriptor file;
  Descriptor directory;
  std::string path;  // the file, as walked
};

// Walks `path` (absolute) from "/" to a regular file, as the kernel resolves
// it for exec, noting every step someone besides root can change.
Reached walk_to_file(const std::string& path, Walk& walk) {
  Reached reached;
  if ((reached.error = start_at_root(walk))) return reached;
  std::deque<std::string> names;
  for (std::string& name : path_names(path)) names.push_back(std::move(name));
  // How many of `names` are the path's own: the last ones, as a link's
  // target goes in front of them.
  size_t own_names = names.size();
  while (!names.empty()) {
    const bool own = names.size() == own_names;
    const std::string name = std::move(names.front());
    names.pop_front();
    if (own) --own_names;
    Directory& here = walk.way.back();
    if (own && own_names == 0) reached.directory = here.fd;
    if (name == "..") {
      if (walk.way.size() > 1) walk.way.pop_back();
      continue;
    }
    if (!here.noted) {
      note(walk.changeable, here.path, here.st);
      here.noted = true;
    }
    const int fd = openat(here.fd->fd, name.c_str(), STEP_FLAGS);
    if (fd < 0) {
      reached.error = errno;
      return reached;
    }
    Descriptor opened = std::make_shared<const FileDescriptor>(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      reached.error = errno;
      return reached;
    }
    const std::string step = joined_path(here.path, name);
    if (!S_ISDIR(st.st_mode)) note(walk.changeable, step, st);
    if (S_ISLNK(st.st_mode)) {
      if (--walk.links_left < 0) {
        reached.error = ELOOP;
        return reached;
      }
      const std::optional<std::string> target = link_target(fd);
      if (!target || target->empty()) {
        reached.error = target ? ENOENT : errno;
        return reached;
      }
      if ((*target)[0] == '/') walk.way.resize(1);
      const std::vector<std::string> more = path_names(*target);
      names.insert(names.begin(), more.begin(), more.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // In a sticky directory, a directory's owner may put something else
      // in its place, which counts even if no name is taken from it.
      if (sticky_and_open(here.st) && st.st_uid != 0) walk.changeable.push_back({step, st.st_uid, false});
      walk.way.push_back({std::move(opened), step, st});
      continue;
    }
    if (!names.empty()) {
      reached.error = ENOTDIR;
      return reached;
    }
    if (!S_ISREG(st.st_mode)) {
      reached.error = EACCES;  // what exec says of anything but a regular file
      return reached;
    }
    reached.file = std::move(opened);
    reached.path = step;
    return reached;
  }
  reached.error = EACCES;  // the path ends at a directory
  return reached;
}

// The interpreter that the "#!" line at the start of `header` names, as
// the kernel reads it: after "#!" and blanks, up to the next blank or the
// end of the line; nothing when there is no such line. An interpreter that
// the kernel would not find (an empty name, or one cut off at the end of
// what it reads) is nothing too: the exec then fails by itself.
std::optional<std::string> interpreter_of(std::string_view header) {
  if (header.size() < 2 || header.substr(0, 2) != "#!") return std::nullopt;
  const size_t newline = header.find('\n');
  // Without a line end, the kernel looks at one byte less than it read.
  const size_t line_end = newline != std::string_view::npos ? newline : std::min(header.size(), SCRIPT_HEADER_SIZE - 1);
  std::string_view line = header.substr(2, line_end - 2);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  const size_t end = std::find_if(line.begin(), line.end(), [&](char c) { return blank(c) || c == '\0'; }) -
                     line.begin();
  if (end == 0) return std::nullopt;
  if (newline == std::string_view::npos && end == line.size() && header.size() >= SCRIPT_HEADER_SIZE - 1) {
    return std::nullopt;
  }
  return std::string(line.substr(0, end));
}

// The first bytes of the file open as `fd` (O_PATH), as far as the kernel
// looks for a "#!" line; nothing with errno set when it can't be read.
std::optional<std::string> header_of(int fd) {
  const int readable = reopen_for_reading(fd);
  if (readable < 0) return std::nullopt;
  const FileDescriptor closer(readable);
  std::string header(SCRIPT_HEADER_SIZE, '\0');
  size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = read(readable, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  header.resize(got);
  return header;
}

// The absolute form of a path that starting a program reaches from the
// current directory; nothing with errno set when that can't be told.
std::optional<std::string> absolute(const std::string& path) {
  if (path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) return std::nullopt;
  return joined_path(buffer, path);
}

OpenedExecutable failed(int error) {
  OpenedExecutable opened;
  opened.error = error;
  return opened;
}

}  // namespace

OpenedExecutable open_executable(const std::string& program) {
  const std::optional<std::string> found = program_file(program);
  if (!found || found->empty()) return failed(ENOENT);
  std::optional<std::string> path = absolute(*found);
  if (!path) return failed(errno);
  OpenedExecutable opened;
  Walk walk{{}, opened.changeable};
  for (int interpreters = 0;; ++interpreters) {
    Reached reached = walk_to_file(*path, walk);
    if (reached.error) return failed(reached.error);
    const std::optional<std::string> header = header_of(reached.file->fd);
    if (!header) return failed(errno);
    const std::optional<std::string> interpreter = interpreter_of(*header);
    if (interpreters == 0) {
      opened.file = std::move(reached.file);
      opened.directory = std::move(reached.directory);
      opened.script = interpreter.has_value();
    }
    if (!interpreter) return opened;
    if (interpreters == MAX_INTERPRETERS) return failed(ELOOP);
    if ((*interpreter)[0] != '/') {
      opened.relative_interpreter = *interpreter;
      opened.relative_interpreter_of = reached.path;
      return opened;
    }
    path = *interpreter;
  }
}

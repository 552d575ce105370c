#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"

// Files where users other than root may have laid the way: what only root
// can change, logs opened with the rights of their directory's owner, files
// read without blocking and within a bound, and the one kind of lock.

// Whether nobody but root can change what is in a directory (or a file):
// owned by root, not writable by its group or others.
bool only_root_can_change(const struct stat& st);

// An exclusive flock(2) lock on an open file, held for as long as it lives;
// the file is closed with it. One that holds nothing tells why.
class FileLock {
 public:
  FileLock() = default;
  // Takes over `fd` and waits for the lock; when it can't be taken, the file
  // is closed and error() is the errno (also for a descriptor of -1: the
  // errno of the open that failed, as the caller passes it).
  FileLock(int fd, int open_error);
  // Takes over `fd`, on which this process holds the lock already.
  static FileLock adopt(int fd);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The names of a path between slashes, empty ones and "." left out.
std::vector<std::string> path_names(std::string_view path);

// A name in a directory as one path: `directory/name` (no second slash).
std::string joined_path(const std::string& directory, std::string_view name);

// Whether the text can name one entry in a directory: not empty, no '/' or
// NUL byte, and neither "." nor "..".
bool is_single_path_component(std::string_view text);

// What open_log_for_append found.
enum class LogOutcome {
  opened,        // `file` is open for appending
  no_directory,  // the log's directory (or one above it) does not exist
  no_file,       // the directory is there, the file is not (only when reading)
  refused,       // `reason`, `path` and `error` say what stopped it
};

// Holds the descriptor, so it can't be copied or moved: keep it where it is
// returned (const LogOpen log = open_log_for_append(...)).
struct LogOpen {
  LogOutcome outcome;
  FileDescriptor file{-1};  // -1 unless opened
  std::string reason;       // short, in Japanese, for a message naming `path`
  std::string path;         // the file; or what was refused or is absent on the way
  int error = 0;            // errno of the call that failed; 0 when a rule refused
};

// Opens base/components.../file for appending, creating it (mode 0644 less
// the umask) when missing, where any part of the way may have been laid by a
// user other than root. Every directory from "/" (or the current directory,
// for a relative base) is opened by itself without following links; a
// symbolic link on the way is followed only when the directory that holds it
// can be changed by root alone (owned by root, not group- or
// other-writable), and where it leads is walked by the same rule. The file
// itself is never a link, and anything but a regular file there (a FIFO, a
// device, a directory) is refused without blocking. When the directory that
// holds the file belongs to another user, the file is opened (or created)
// acting as that user (ActingAs; when the owner has no account, with the
// directory's owner and group and no other groups), so root appends to no
// file that user could not append to itself. A directory that belongs to
// root but that others may write to is refused.
//
// Each of `components` and `file` must be a single path component (the
// caller checks names from outside; one that is not is refused here too).
// The descriptor comes back blocking, close-on-exec, in append mode. None of
// the refusals throws; failing to take on the owner's identity does (see
// ActingAs).
LogOpen open_log_for_append(const std::string& base, const std::vector<std::string>& components,
                            const std::string& file);

// Opens base/components.../file for reading by the same rules as
// open_log_for_append: the same walk, the same judge of whose rights apply
// (the holding directory's owner's, or refused when root's directory is
// writable by others), and the file itself never a link. The file is found
// first with O_PATH, which opens nothing, and opened for reading only when
// it is a regular file, so a FIFO or a device planted there is never opened.
// The descriptor comes back blocking and close-on-exec, at the file's start.
// Nothing is created: a missing file is `no_file`.
LogOpen open_log_for_reading(const std::string& base, const std::vector<std::string>& components,
                             const std::string& file);

// The most that is read of a server's configuration file.
inline constexpr size_t MAX_CFG_SIZE = size_t{1} << 20;

enum class ReadOutcome {
  content,      // `content` holds the whole file
  missing,      // nothing at the path (or a part of the way is no directory)
  not_regular,  // a FIFO, device, directory, socket: not read
  too_large,    // more than the limit: not read, or not kept
  error,        // `error` holds errno
};

struct ReadResult {
  ReadOutcome outcome;
  std::string content;
  int error = 0;
};

// Reads what is left of an open file, at most `limit` bytes (plus one, to
// tell that there is more): content, too_large or error.
ReadResult read_open_file(int fd, size_t limit);

// Reads a whole file that another user may control, without blocking and
// without reading more than `limit` bytes (plus one, to tell that there is
// more). The file is found first without being opened (O_PATH, symbolic
// links followed), and what was found is looked at: only a regular file is
// then opened for reading, so no device or FIFO is ever opened; nor is one
// whose size is above the limit; one that grows past the limit while it is
// read is too large as well. Whose rights apply is the caller's choice: hold
// an ActingAs around the call to read as another user.
ReadResult read_regular_file(const std::string& path, size_t limit);

// Reads a whole file that the kernel itself writes (under /proc, say: a
// process's command line, a socket table), at most `limit` bytes (plus one,
// to tell that there is more). No user can put a link, FIFO or device in
// its place, so it is opened at once, without the looks of
// read_regular_file; what the kernel writes has no size to look at first.
// The outcomes as read_regular_file's.
ReadResult read_kernel_file(const std::string& path, size_t limit);

// Opens for reading (non-blocking, close-on-exec) the file that `path_fd`, a
// descriptor opened with O_PATH, refers to; the descriptor or -1 (errno).
// For a descriptor whose file was seen to be a regular one: opening it has
// no side effect, and no link a user swapped in meanwhile is followed.
int reopen_for_reading(int path_fd);

#pragma once
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"

// Whether another user could open a file, worked out as the kernel checks
// permission bits: search permission on every directory on the way, then
// read or execute permission on the file itself, each judged by the owner,
// group or other bits that apply to that user. Access control lists and
// security modules are not taken into account.

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;              // the primary group
  std::vector<gid_t> groups;  // the primary group and every supplementary one
};

// The user's account with all its groups; nothing when there is no such user.
std::optional<Account> find_account(const std::string& name);

// What is done with a file; for a directory, execute is entering it and
// write is creating files in it (which needs entering too).
enum class Access { read, execute, write };

// Where `account` is stopped on its way to `path`: nothing when it may reach
// the file and read (or execute) it; else the first directory on the way
// that it may not search, or `path` itself when the file's own bits refuse.
// The path's directories are taken both as written and with symbolic links
// resolved, as opening it passes through both.
std::optional<std::string> access_refused_at(const std::string& path, const Account& account, Access access);

// What looking at a file that a program needs found.
enum class Probe {
  usable,         // a regular file, and the access wanted is allowed
  missing,        // nothing at the path (or a directory on the way is missing)
  unexaminable,   // stat failed otherwise; `error` says why
  not_regular,    // a directory, a device, ...
  refused,        // the access is not allowed; `error` (tool's own access) or `refused_at` says where
};

struct FileProbe {
  Probe probe = Probe::usable;
  int error = 0;                          // errno, for unexaminable and the tool's own refusal
  std::optional<std::string> refused_at;  // for another account's refusal: the path that stops it
};

// Looks at the file as the tool's own user would use it (effective ids, as
// starting it from here does).
FileProbe probe_file(const std::string& path, Access access);

// Looks at the file as `account` would reach it; without an account, only
// whether it is there and a regular file.
FileProbe probe_file_as(const std::string& path, const Account* account, Access access);

// Looks at a directory as `account` would use it: missing, not_regular (not
// a directory), refused (refused_at says where) or usable.
FileProbe probe_directory_as(const std::string& path, const Account& account, Access access);

// Where starting a program named without a slash finds it, as posix_spawnp
// does: the first executable regular file among the PATH directories (an
// empty entry is the current directory; /bin:/usr/bin when PATH is unset),
// else the first candidate that exists, so that what is wrong with it can be
// told; nothing when there is none.
std::optional<std::string> find_in_path(const std::string& program);

// For as long as it lives, file-system access is checked as the account's:
// its user as the file-system user ID, its primary group as the file-system
// group ID, its groups as the supplementary groups; files created meanwhile
// belong to it. The effective user ID stays 0, so the process keeps the right
// to switch back, which the destructor does. Only when the process runs as
// root (effective user ID 0); otherwise it does nothing, as such a process
// has no more rights than its own anyway.
//
// Not switching completely is an unhandled failure (Failure), thrown after
// whatever had been switched is put back. Not being able to put root's
// identity back ends the process (abort): it must not go on acting under a
// mix of identities. The supplementary groups are the whole process's, the
// file-system IDs the calling thread's: meant for a process with one thread.
class ActingAs {
 public:
  explicit ActingAs(const Account& account);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  void restore() const;

  bool switched_ = false;
  uid_t previous_uid_ = 0;
  gid_t previous_gid_ = 0;
  std::vector<gid_t> previous_groups_;
};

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

// Reads a whole file that another user may control, without blocking and
// without reading more than `limit` bytes (plus one, to tell that there is
// more). The file is found first without being opened (O_PATH, symbolic
// links followed), and what was found is looked at: only a regular file is
// then opened for reading, so no device or FIFO is ever opened; nor is one
// whose size is above the limit; one that grows past the limit while it is
// read is too large as well. Whose rights apply is the caller's choice: hold
// an ActingAs around the call to read as another user.
ReadResult read_regular_file(const std::string& path, size_t limit);

// Opens for reading (non-blocking, close-on-exec) the file that `path_fd`, a
// descriptor opened with O_PATH, refers to; the descriptor or -1 (errno).
// For a descriptor whose file was seen to be a regular one: opening it has
// no side effect, and no link a user swapped in meanwhile is followed.
int reopen_for_reading(int path_fd);

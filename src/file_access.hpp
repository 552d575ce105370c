#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Whether another user could open a file, worked out as the kernel checks
// permission bits: search permission on every directory on the way, then
// read or execute permission on the file itself, each judged by the owner,
// group or other bits that apply to that user. Access control lists and
// security modules are not taken into account.

struct Account {
  std::string name;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group and every supplementary one
};

// The user's account with all its groups; nothing when there is no such user.
std::optional<Account> find_account(const std::string& name);

enum class Access { read, execute };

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

// Where starting a program named without a slash finds it, as posix_spawnp
// does: the first executable regular file among the PATH directories (an
// empty entry is the current directory; /bin:/usr/bin when PATH is unset),
// else the first candidate that exists, so that what is wrong with it can be
// told; nothing when there is none.
std::optional<std::string> find_in_path(const std::string& program);

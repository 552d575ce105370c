#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Who a file is used as, and what that user may do with it. Whether another
// user may reach, read or run a file is asked of the kernel while this
// process acts as that user (ActingAs), so that every rule the kernel
// applies counts: permission bits, access control lists, security modules.

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;              // the primary group
  std::vector<gid_t> groups;  // the primary group and every supplementary one
};

// The user's account with all its groups; nothing when there is no such user.
std::optional<Account> find_account(const std::string& name);

// The account of the user who owns a file, given its owner and group: one
// without a passwd entry has that group and no other.
Account account_of_owner(uid_t uid, gid_t gid);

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

// What is done with a file; for a directory, execute is entering it and
// write is creating files in it (which needs entering too).
enum class Access { read, execute, write };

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

// Looks at the file as `account` would reach it, asking the kernel while
// acting as that account; without an account, only whether it is there and
// a regular file. When the access is refused, `refused_at` is the first
// directory on the way that the account may not search, taken both as
// written and with symbolic links resolved (opening it passes through
// both), or the path itself when the file's own rights refuse.
FileProbe probe_file_as(const std::string& path, const Account* account, Access access);

// Looks at a directory as `account` would use it: missing, not_regular (not
// a directory), refused (refused_at says where) or usable.
FileProbe probe_directory_as(const std::string& path, const Account& account, Access access);

// The file that starting `program` executes, as execvp finds it: the
// program itself when it holds a slash; else the first executable regular
// file of that name among the PATH directories (an empty entry is the
// current directory; /bin:/usr/bin when PATH is unset), or failing that the
// first candidate that exists, so that what is wrong with it can be told;
// nothing when there is none. The one answer to "which file does running
// this start".
std::optional<std::string> program_file(const std::string& program);

// The directories that lead to `path`, outermost first: "/", "/home", ...
// up to its parent; for a relative path, those under the current directory.
std::vector<std::string> directories_on_the_way(const std::string& path);

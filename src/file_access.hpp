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

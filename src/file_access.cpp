#include "file_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr mode_t READ = 4;
constexpr mode_t EXECUTE = 1;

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

std::optional<Account> find_account(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) return std::nullopt;
  Account account{entry->pw_name, entry->pw_uid, {}};
  const gid_t primary = entry->pw_gid;
  int count = 16;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (getgrouplist(account.name.c_str(), primary, account.groups.data(), &count) >= 0) break;
    if (count <= wanted) count = wanted * 2;  // no size given back: try a larger list
  }
  account.groups.resize(static_cast<size_t>(count));
  return account;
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
  if (stat(path.c_str(), &st) == 0 && !permits(st, account, access == Access::read ? READ : EXECUTE)) return path;
  return std::nullopt;
}

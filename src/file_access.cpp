#include "file_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Where a program named without a slash is looked for when PATH is unset,
// as the C library does.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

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

namespace {

// What stat tells of the path: nothing when it is a regular file, else the
// probe that says what is wrong.
std::optional<FileProbe> not_a_usable_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileProbe{Probe::missing, errno, std::nullopt};
    return FileProbe{Probe::unexaminable, errno, std::nullopt};
  }
  if (!S_ISREG(st.st_mode)) return FileProbe{Probe::not_regular, 0, std::nullopt};
  return std::nullopt;
}

}  // namespace

FileProbe probe_file(const std::string& path, Access access) {
  if (std::optional<FileProbe> wrong = not_a_usable_file(path)) return *wrong;
  if (faccessat(AT_FDCWD, path.c_str(), access == Access::read ? R_OK : X_OK, AT_EACCESS) != 0) {
    return {Probe::refused, errno, std::nullopt};
  }
  return {};
}

FileProbe probe_file_as(const std::string& path, const Account* account, Access access) {
  if (std::optional<FileProbe> wrong = not_a_usable_file(path)) return *wrong;
  if (!account) return {};
  if (std::optional<std::string> refused = access_refused_at(path, *account, access)) {
    return {Probe::refused, 0, std::move(refused)};
  }
  return {};
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string directories = path_variable ? path_variable : DEFAULT_PATH;
  std::optional<std::string> existing;
  size_t start = 0;
  for (;;) {
    const size_t colon = directories.find(':', start);
    const size_t length = colon == std::string::npos ? std::string::npos : colon - start;
    const std::string directory = directories.substr(start, length);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      if (!existing) existing = candidate;
    }
    if (colon == std::string::npos) return existing;
    start = colon + 1;
  }
}

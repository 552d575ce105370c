#include "identity.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "failure.hpp"
#include "file_io.hpp"

// ---- Accounts ----

namespace {

Account account_of(const passwd& entry) {
  Account account{entry.pw_name, entry.pw_uid, entry.pw_gid, {}};
  int count = 16;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) >= 0) break;
    if (count <= wanted) count = wanted * 2;  // no size given back: try a larger list
  }
  account.groups.resize(static_cast<size_t>(count));
  return account;
}

}  // namespace

std::optional<Account> find_account(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) return std::nullopt;
  return account_of(*entry);
}

Account account_of_owner(uid_t uid, gid_t gid) {
  if (const passwd* entry = getpwuid(uid)) return account_of(*entry);
  return Account{"", uid, gid, {gid}};
}

// ---- Acting as another user ----

namespace {

// setfsuid and setfsgid give back the previous ID whether or not they
// changed it; asking again with an ID that is never valid changes nothing
// and tells what is in force.
constexpr uid_t QUERY_UID = static_cast<uid_t>(-1);
constexpr gid_t QUERY_GID = static_cast<gid_t>(-1);

uid_t current_fsuid() { return static_cast<uid_t>(setfsuid(QUERY_UID)); }
gid_t current_fsgid() { return static_cast<gid_t>(setfsgid(QUERY_GID)); }

// The process's supplementary groups; nothing when they can't be read.
std::optional<std::vector<gid_t>> current_groups() {
  for (;;) {
    const int count = getgroups(0, nullptr);
    if (count < 0) return std::nullopt;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the list grew meanwhile
  }
}

bool set_groups(const std::vector<gid_t>& groups) { return setgroups(groups.size(), groups.data()) == 0; }

bool set_fsgid(gid_t gid) {
  setfsgid(gid);
  return current_fsgid() == gid;
}

bool set_fsuid(uid_t uid) {
  setfsuid(uid);
  return current_fsuid() == uid;
}

[[noreturn]] void fail_to_act_as(const Account& account, const char* call, int error) {
  throw Failure("cannot act as user " + std::to_string(account.uid) + ": " + call + ": " + std::strerror(error));
}

}  // namespace

ActingAs::ActingAs(const Account& account) {
  if (geteuid() != 0) return;
  std::optional<std::vector<gid_t>> groups = current_groups();
  if (!groups) fail_to_act_as(account, "getgroups", errno);
  previous_groups_ = std::move(*groups);
  previous_gid_ = current_fsgid();
  previous_uid_ = current_fsuid();

  // setfsgid and setfsuid set no errno; failing, they lack the capability.
  const char* failed = nullptr;
  int error = EPERM;
  if (!set_groups(account.groups)) {
    failed = "setgroups";
    error = errno;
  } else if (!set_fsgid(account.gid)) {
    failed = "setfsgid";
  } else if (!set_fsuid(account.uid)) {
    failed = "setfsuid";
  }
  if (failed) {
    restore();
    fail_to_act_as(account, failed, error);
  }
  switched_ = true;
}

ActingAs::~ActingAs() {
  if (switched_) restore();
}

void ActingAs::restore() const {
  // The user first: while it is another user's, the process lacks root's
  // file-system capabilities, though not the right to change its IDs.
  if (!set_fsuid(previous_uid_) || !set_fsgid(previous_gid_) || !set_groups(previous_groups_)) std::abort();
}

// ---- Probes ----

std::vector<std::string> directories_on_the_way(const std::string& path) {
  std::vector<std::string> directories;
  if (!path.empty() && path[0] == '/') directories.push_back("/");
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    directories.push_back(path.substr(0, slash));
  }
  return directories;
}

namespace {

// Where a program named without a slash is looked for when PATH is unset,
// as the C library does.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

int access_mode(Access access) {
  switch (access) {
    case Access::read: return R_OK;
    case Access::execute: return X_OK;
    case Access::write: return W_OK | X_OK;
  }
  return R_OK;
}


std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// Whether the kernel refuses the access to the file open as `fd` (O_PATH)
// to the current file-system user: the file's own rights, whatever the way
// to it. Any other reason why it can't tell is no refusal.
bool kernel_refuses(int fd, int mode) {
  if (faccessat(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0) return false;
  return errno == EACCES || errno == EPERM;
}

// Where `account` is stopped on its way to `path`, or at the path itself;
// nothing when it may do what is wanted.
std::optional<std::string> refused_at(const std::string& path, const Account& account, Access access) {
  // Each directory is asked about by itself, so that the one named is the
  // one whose rights stop the account, also where a link leads through it.
  // The way is found with the tool's own rights, so that a directory the
  // account can't see into still shows where the links lead.
  std::vector<std::string> paths = directories_on_the_way(path);
  if (const std::optional<std::string> real = resolved(path)) {
    for (std::string& directory : directories_on_the_way(*real)) paths.push_back(std::move(directory));
  }
  paths.push_back(path);
  std::deque<FileDescriptor> opened;  // -1 for a path that is not there: nothing to ask
  for (const std::string& each : paths) opened.emplace_back(open(each.c_str(), O_PATH | O_CLOEXEC));

  const ActingAs as_account(account);
  for (size_t i = 0; i < paths.size(); ++i) {
    const int mode = i + 1 == paths.size() ? access_mode(access) : X_OK;
    if (opened[i].fd >= 0 && kernel_refuses(opened[i].fd, mode)) return paths[i];
  }
  return std::nullopt;
}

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
  if (std::optional<std::string> refused = refused_at(path, *account, access)) {
    return {Probe::refused, 0, std::move(refused)};
  }
  return {};
}

FileProbe probe_directory_as(const std::string& path, const Account& account, Access access) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Probe::missing, errno, std::nullopt};
    return {Probe::unexaminable, errno, std::nullopt};
  }
  if (!S_ISDIR(st.st_mode)) return {Probe::not_regular, 0, std::nullopt};
  if (std::optional<std::string> refused = refused_at(path, account, access)) {
    return {Probe::refused, 0, std::move(refused)};
  }
  return {};
}

namespace {

// The first executable regular file named `program` among the PATH
// directories, else the first such name that exists.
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

}  // namespace

std::optional<std::string> program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return find_in_path(program);
}

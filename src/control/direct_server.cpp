#include "control/direct_server.hpp"

#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
// Debian 12's glibc declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "control/processes.hpp"
#include "failure.hpp"
#include "file_io.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "utf8.hpp"

extern char** environ;

Argv direct_argv(const DirectCommand& command) {
  return {command.executable, "-c", command.cfg, "-e", command.entry};
}

namespace {

LaunchIdentity unknown_identity(int error) {
  LaunchIdentity identity;
  identity.kind = LaunchIdentity::Kind::unknown;
  identity.error = error;
  return identity;
}

LaunchIdentity refused_identity(uid_t owner, const std::string& at) {
  LaunchIdentity identity;
  identity.kind = LaunchIdentity::Kind::refused;
  identity.owner = owner;
  identity.refused_at = at;
  return identity;
}

}  // namespace

LaunchIdentity launch_identity(const std::string& executable) {
  LaunchIdentity identity;
  if (geteuid() != 0) return identity;
  const std::optional<std::string> path = program_file(executable);
  if (!path) return unknown_identity(ENOENT);
  char buffer[PATH_MAX];
  if (!realpath(path->c_str(), buffer)) return unknown_identity(errno);
  identity.path = buffer;
  struct stat st;
  if (stat(identity.path.c_str(), &st) != 0) return unknown_identity(errno);
  if (st.st_uid != 0) {
    const passwd* entry = getpwuid(st.st_uid);
    std::optional<Account> account = entry ? find_account(entry->pw_name) : std::nullopt;
    if (!account || account->uid != st.st_uid) {
      LaunchIdentity refused = refused_identity(st.st_uid, identity.path);
      refused.owner_without_account = true;
      return refused;
    }
    identity.kind = LaunchIdentity::Kind::owner;
    identity.account = std::move(account);
    return identity;
  }
  // Root's file: it and every directory above it must be root's alone, or
  // someone else could put another file in its place.
  std::vector<std::string> on_the_way = directories_on_the_way(identity.path);
  on_the_way.push_back(identity.path);
  for (const std::string& step : on_the_way) {
    if (lstat(step.c_str(), &st) != 0) return unknown_identity(errno);
    if (!only_root_can_change(st)) {
      return refused_identity(st.st_uid, step);
    }
  }
  identity.kind = LaunchIdentity::Kind::root;
  return identity;
}

namespace {

// What the server gets to run as the owner of its file: the account's ids
// and groups, and the tool's environment with the account's identity in it.
Credentials owner_credentials(const Account& account) {
  Credentials credentials{account.uid, account.gid, account.groups, {}};
  const passwd* entry = getpwuid(account.uid);
  const std::string home = entry && entry->pw_dir ? entry->pw_dir : "/";
  const std::string shell = entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
  const std::pair<std::string_view, std::string> set[] = {
      {"HOME", home}, {"SHELL", shell}, {"USER", account.name}, {"LOGNAME", account.name}};
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view text(*variable);
    const bool replaced = std::any_of(std::begin(set), std::end(set), [&text](const auto& pair) {
      return text.size() > pair.first.size() && text.substr(0, pair.first.size()) == pair.first &&
             text[pair.first.size()] == '=';
    });
    if (!replaced) credentials.environment.emplace_back(text);
  }
  for (const auto& [name, value] : set) credentials.environment.push_back(std::string(name) + "=" + value);
  return credentials;
}

}  // namespace

pid_t launch_direct_server(const DirectCommand& command, const LaunchIdentity& identity, int output_fd,
                           const BeforeProgram& before_server) {
  StartAs as;
  // Root runs the file it judged, not whatever a link on the way leads to by now.
  if (identity.kind == LaunchIdentity::Kind::root || identity.kind == LaunchIdentity::Kind::owner) {
    as.path = identity.path;
  }
  if (identity.kind == LaunchIdentity::Kind::owner) as.credentials = owner_credentials(*identity.account);
  return started(start_unwaited(direct_argv(command), output_fd, before_server, as)).pid;
}

bool can_have_log(const std::string& name) { return is_single_path_component(name) && name.size() <= NAME_MAX; }

LoggedLaunch launch_with_log(const std::string& name, const DirectCommand& command, const LogMarker& marker) {
  LoggedLaunch launch;
  launch.identity = launch_identity(command.executable);
  if (launch.identity.kind == LaunchIdentity::Kind::unknown) {
    throw Failure("cannot run " + command.executable + ": " + std::strerror(launch.identity.error));
  }
  if (launch.identity.kind == LaunchIdentity::Kind::refused) {
    launch.outcome = LoggedLaunch::Outcome::refused_identity;
    return launch;
  }
  // A name that can't be one directory entry can't name a directory of its
  // own: its output is discarded, as when there is no log directory.
  if (!can_have_log(name)) {
    launch.pid = launch_direct_server(command, launch.identity, -1);
    return launch;
  }
  const LogOpen log = open_log_for_append(SERVER_HOME, {SERVERS_DIR_NAME, name, LOGS_DIR_NAME}, LOG_FILE_NAME);
  switch (log.outcome) {
    case LogOutcome::no_directory:
    case LogOutcome::no_file:  // only when reading
      launch.pid = launch_direct_server(command, launch.identity, -1);
      return launch;
    case LogOutcome::opened: {
      // The marker is written at once while the server's process waits to
      // run it, so it comes before anything the server prints.
      int error = 0;
      const int log_fd = log.file.fd;
      launch.pid = launch_direct_server(command, launch.identity, log_fd, [&error, &marker, log_fd](pid_t server) {
        const std::optional<std::string> line = marker(server);
        error = !line ? EOVERFLOW : write_to(log_fd, *line);
      });
      launch.logged = true;
      launch.marker_error = error;
      return launch;
    }
    case LogOutcome::refused: break;
  }
  launch.outcome = LoggedLaunch::Outcome::refused_log;
  launch.log_path = log.path;
  launch.log_reason = log.reason;
  return launch;
}

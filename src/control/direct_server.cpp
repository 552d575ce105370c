#include "control/direct_server.hpp"

#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
// Debian 12's glibc declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Where a server run as another user looks for programs.
constexpr const char* USER_PATH = "PATH=/usr/local/bin:/usr/bin:/bin";
// The shell of an account that names none, as login(1) takes it.
constexpr const char* DEFAULT_SHELL = "/bin/sh";

LaunchIdentity refused_identity(LaunchIdentity::Refusal refusal, ChangeableStep step) {
  LaunchIdentity identity;
  identity.kind = LaunchIdentity::Kind::refused;
  identity.refusal = refusal;
  identity.step = std::move(step);
  return identity;
}

// The variables of the tool's environment that a server run as another
// user keeps: how it speaks and what time it is.
bool kept_for_user(std::string_view variable) {
  const size_t equals = variable.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = variable.substr(0, equals);
  return name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.substr(0, 3) == "LC_";
}

}  // namespace

LaunchIdentity judge_executable(OpenedExecutable opened) {
  if (opened.error) {
    LaunchIdentity identity;
    identity.kind = LaunchIdentity::Kind::unknown;
    identity.error = opened.error;
    return identity;
  }
  if (!opened.relative_interpreter.empty()) {
    LaunchIdentity identity = refused_identity(LaunchIdentity::Refusal::relative_interpreter,
                                               {opened.relative_interpreter_of, 0, false});
    identity.interpreter = opened.relative_interpreter;
    return identity;
  }
  // The one user besides root who can change a step, and the first such step.
  std::optional<ChangeableStep> chooser;
  for (const ChangeableStep& step : opened.changeable) {
    if (step.others) return refused_identity(LaunchIdentity::Refusal::others, step);
    if (!chooser) {
      chooser = step;
    } else if (step.owner != chooser->owner) {
      LaunchIdentity identity = refused_identity(LaunchIdentity::Refusal::two_users, step);
      identity.other_step = *chooser;
      return identity;
    }
  }
  LaunchIdentity identity;
  if (chooser) {
    const passwd* entry = getpwuid(chooser->owner);
    std::optional<Account> account = entry ? find_account(entry->pw_name) : std::nullopt;
    if (!account || account->uid != chooser->owner) {
      return refused_identity(LaunchIdentity::Refusal::no_account, *chooser);
    }
    identity.kind = LaunchIdentity::Kind::user;
    identity.account = std::move(account);
    identity.step = *chooser;
  } else {
    identity.kind = LaunchIdentity::Kind::root;
  }
  identity.opened = std::move(opened);
  return identity;
}

LaunchIdentity launch_identity(const std::string& executable) {
  if (geteuid() != 0) return {};
  return judge_executable(open_executable(executable));
}

std::string cannot_run_text(const std::string& executable, int error) {
  return "cannot run " + executable + ": " + std::strerror(error);
}

std::vector<std::string> user_environment(const std::string& user, const std::string& home, const std::string& shell,
                                          const char* const* inherited) {
  std::vector<std::string> environment;
  for (const char* const* variable = inherited; *variable; ++variable) {
    if (kept_for_user(*variable)) environment.emplace_back(*variable);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("USER=" + user);
  environment.push_back("LOGNAME=" + user);
  environment.push_back("SHELL=" + shell);
  environment.emplace_back(USER_PATH);
  return environment;
}

namespace {

// What the server gets to run as another user: the account's ids and
// groups, and an environment of its own.
Credentials user_credentials(const Account& account) {
  const passwd* entry = getpwuid(account.uid);
  const std::string home = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/";
  const std::string shell = entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : DEFAULT_SHELL;
  return {account.uid, account.gid, account.groups, user_environment(account.name, home, shell, environ)};
}

}  // namespace

pid_t launch_direct_server(const DirectCommand& command, const LaunchIdentity& identity, int output_fd,
                           const BeforeProgram& before_server) {
  StartAs as;
  const bool judged = identity.kind == LaunchIdentity::Kind::root || identity.kind == LaunchIdentity::Kind::user;
  if (judged) {
    as.program_fd = identity.opened.file->fd;
    as.program_is_script = identity.opened.script;
  }
  if (identity.kind == LaunchIdentity::Kind::user) {
    as.credentials = user_credentials(*identity.account);
    as.directory_fd = identity.opened.directory->fd;
    as.own_keyring = true;
  }
  return started(start_unwaited(direct_argv(command), output_fd, before_server, as)).pid;
}

bool can_have_log(const std::string& name) { return is_single_path_component(name) && name.size() <= NAME_MAX; }

LoggedLaunch launch_with_log(const std::string& name, const DirectCommand& command, const LogMarker& marker) {
  LoggedLaunch launch;
  launch.identity = launch_identity(command.executable);
  if (launch.identity.kind == LaunchIdentity::Kind::unknown) {
    throw Failure(cannot_run_text(command.executable, launch.identity.error));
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

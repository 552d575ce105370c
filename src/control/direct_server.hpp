#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/executable.hpp"
#include "control/launches.hpp"
#include "control/runner.hpp"
#include "identity.hpp"

// A direct server: the command line the tool starts it with, whose rights it
// runs with, and its launch with its log.

// What a direct server runs: `{executable} -c {cfg} -e {entry}`.
struct DirectCommand {
  std::string executable;
  std::string cfg;
  std::string entry;
  bool operator==(const DirectCommand&) const = default;
};

Argv direct_argv(const DirectCommand& command);

// Whose rights a direct server runs with: those of whoever chose what runs.
// A server started by a user other than root runs as that user. Started by
// root, every step of the way to what runs counts (open_executable): each
// directory from "/", each symbolic link and the directory it is in, the
// file, and a script's interpreters. When all of them are root's alone, the
// server runs as root. When one user besides root can change any of them,
// that user chose what runs, and it runs as that user (its account's
// groups, an environment of its own, the executable's directory as working
// directory, a session keyring of its own: nothing of root's). Otherwise it
// does not run: more than one user, or anyone at all, could change a step,
// or the one user has no account.
struct LaunchIdentity {
  enum class Kind {
    caller,   // the tool does not run as root: its own user, its own environment
    root,     // every step is root's alone
    user,     // `account` alone besides root can change a step (`step`)
    refused,  // `refusal` says why, at `step`
    unknown,  // the executable can't be found or examined: `error`
  };
  enum class Refusal {
    others,                // users besides the owner of `step` can change it
    two_users,             // `step`'s owner and `other_step`'s can both change what runs
    no_account,            // `step`'s owner has no account to run it with
    relative_interpreter,  // `interpreter`, named in `step`'s "#!" line, depends on the directory
  };
  Kind kind = Kind::caller;
  std::optional<Account> account;  // user
  ChangeableStep step;             // user: the first step `account` can change; refused: the one refused
  Refusal refusal = Refusal::others;
  ChangeableStep other_step;  // two_users: the step of the user found first
  std::string interpreter;    // relative_interpreter
  int error = 0;
  OpenedExecutable opened;  // root and user: the file that runs, judged here
};

// Judges what open_executable found (the accounts looked up by user ID).
LaunchIdentity judge_executable(OpenedExecutable opened);

LaunchIdentity launch_identity(const std::string& executable);

// Why an executable that launch_identity could not find or examine (its
// errno) is not run: the reason of the failure that starting it is.
std::string cannot_run_text(const std::string& executable, int error);

// Starts the server in a session of its own, so that an interrupt or hangup
// of the shell or script that ran zarv does not reach it, and leaves it
// running; returns its process id (a child of this run). It runs with the
// rights `identity` gives (not refused or unknown: the caller has told),
// and for root and another user it runs the very file judged, opened then.
// Its standard output and error go to `output_fd`, or are discarded when it
// is -1. `before_server`, when given, runs once the server's process exists
// and before it runs the server, so that what it writes to `output_fd`
// comes before the server's own output. Not starting is an unhandled
// failure.
pid_t launch_direct_server(const DirectCommand& command, const LaunchIdentity& identity, int output_fd,
                           const BeforeProgram& before_server = {});

// The environment of a server run as another user: HOME, USER, LOGNAME and
// SHELL of the account, a PATH of the system's directories, and of
// `inherited` (NAME=VALUE, as environ) only the language, locale and time
// zone (LANG, LANGUAGE, LC_*, TZ).
std::vector<std::string> user_environment(const std::string& user, const std::string& home, const std::string& shell,
                                          const char* const* inherited);

// Whether a direct server registered as `name` can have a log directory of
// its own: the name is one directory entry, of at most NAME_MAX bytes.
bool can_have_log(const std::string& name);

// The line that marks in a server's log where the output of the run of the
// server `pid` begins; nothing when it can't be told (then no line is
// written, and that counts as EOVERFLOW).
using LogMarker = std::function<std::optional<std::string>(pid_t server)>;

// How launch_with_log went.
struct LoggedLaunch {
  enum class Outcome {
    started,           // `pid` runs, its output in its log when `logged`, else discarded
    refused_identity,  // `identity` tells why it is not run; nothing started
    refused_log,       // its log was refused (`log_path`, `log_reason`); nothing started
  };
  Outcome outcome = Outcome::started;
  pid_t pid = -1;            // a child of this run
  bool logged = false;
  int marker_error = 0;      // the marker could not be written (errno); the server runs all the same
  LaunchIdentity identity;   // whose rights it runs with
  std::string log_path;
  std::string log_reason;
};

// Starts the direct server registered as `name` with the rights
// launch_identity gives, its output appended to its own log,
// servers/{name}/logs/server.log, when that directory exists (where `logs`
// looks), else discarded. Before the server runs, `marker` is written to
// the log in one line while the server's process waits. The log is opened
// so that nothing another user laid on the way (a link, a FIFO) makes root
// write where that user could not: such a log is refused. An executable
// that can't be found or examined is an unhandled failure, and so is not
// starting.
LoggedLaunch launch_with_log(const std::string& name, const DirectCommand& command, const LogMarker& marker);

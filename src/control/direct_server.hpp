#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Whose rights a direct server runs with. A server started by a user other
// than root runs as that user. Root runs only a file that no other user can
// replace as root: the executable, symbolic links resolved, and every
// directory on that resolved path belong to root and are not writable by
// group or others. A file of another user runs as that user (its account's
// groups, and HOME, SHELL, USER and LOGNAME from its account, as `runuser
// -u` sets them): what that user can change runs with no more than that
// user's rights. Root's file where another user could replace it is not run.
struct LaunchIdentity {
  enum class Kind {
    caller,    // the tool does not run as root: its own user
    root,      // root's file on a path only root can change
    owner,     // another user's file: `account`
    refused,   // `refused_at` can be changed by someone other than root, or `reason`
    unknown,   // the executable can't be found or examined: `error`
  };
  Kind kind = Kind::caller;
  std::string path;                // the resolved file, for root and owner
  std::optional<Account> account;  // owner: the file's owner
  uid_t owner = 0;                 // refused: the owner of `refused_at`
  std::string refused_at;          // refused: the file or directory in question
  bool owner_without_account = false;  // refused: the file's owner has no account
  int error = 0;
};

LaunchIdentity launch_identity(const std::string& executable);

// Starts the server in a session of its own, so that an interrupt or hangup
// of the shell or script that ran zarv does not reach it, and leaves it
// running; returns its process id (a child of this run). It runs with the
// rights `identity` gives (not refused or unknown: the caller has told).
// Its standard output and error go to `output_fd`, or are discarded when it
// is -1. `before_server`, when given, runs once the server's process exists
// and before it runs the server, so that what it writes to `output_fd`
// comes before the server's own output. Not starting is an unhandled
// failure.
pid_t launch_direct_server(const DirectCommand& command, const LaunchIdentity& identity, int output_fd,
                           const BeforeProgram& before_server = {});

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

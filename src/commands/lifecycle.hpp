#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "commands/commands.hpp"
#include "commands/server.hpp"
#include "control/direct_server.hpp"
#include "control/launches.hpp"
#include "control/systemd.hpp"

// The steps that start, restart, stop and remove share, and how long each
// waits: a ✅ line is printed only once what it says holds.

// How long a server that was just started must keep running before start or
// restart calls it started: one that dies of a wrong path or a taken port
// has ended by then.
inline constexpr std::chrono::seconds START_GRACE{1};

// How long a direct server gets to end after SIGTERM before stop, restart
// and remove give up on it.
inline constexpr std::chrono::seconds STOP_TIMEOUT{10};

// A systemd-managed server is systemd's to start, stop and follow: true
// when systemd runs on the host, else false after one ❌ line saying that
// nothing was done to the server.
bool systemd_present(const std::string& name);

// Runs `sudo systemctl VERB... UNIT`; true when it succeeded, else false
// after one ❌ line naming the step.
bool systemctl_step(const Argv& verb, const std::string& unit, Output output = Output::shown);

// The unit of a direct registration's name, as an earlier systemd
// registration may have left it: `unit` is empty for a name systemd does not
// take (no such unit can exist); use.result.status is not 0 when systemctl
// show failed, and then nothing is known.
struct LeftoverUnit {
  std::string unit;
  UnitUse use;
  bool show_failed() const { return !unit.empty() && use.result.status != 0; }
  // enabled or active: it runs a server now or at the next boot
  bool left() const { return !unit.empty() && use.result.status == 0 && (use.enabled || use.active); }
};
LeftoverUnit leftover_unit(const std::string& name);

// Stop, restart and remove end what a mode switch left under the name, each
// with its own 🛑 line: the unit of a direct name (stopped and no longer
// started at boot), the recorded direct launch of a systemd-managed name.
// true when nothing is left; else false after one ❌ line ending in
// `not_done`. When systemd can't be asked whether a unit is left, that is
// such a failure, or with `unknown_is_fine` one ⚠️ line and true (a direct
// stop has done its own part).
bool stop_leftover_unit(const std::string& name, std::string_view not_done, bool unknown_is_fine = false);
bool stop_leftover_launch(const Server& server, std::string_view not_done);

// How long start, restart and remove wait for the name's lock while another
// run holds it, and how long before they say which process that is.
inline constexpr std::chrono::seconds LOCK_PATIENCE{1};
inline constexpr std::chrono::seconds LOCK_WAIT{60};

// Start and restart of a direct server hold the name's LaunchLock (RUN_DIR)
// around "is it running? -> launch -> record", so that starts at the same
// time launch one server, and remove holds it while it stops the server and
// unregisters it. This takes it, waiting up to LOCK_WAIT for another run
// that holds it; after LOCK_PATIENCE one ⏳ line names the process that
// does. Only root keeps records and takes the lock.
LaunchLock lock_name(const std::string& name);

// Whether the command may go on with `lock`: true when it is held, or the
// caller is not root (who has no records, and no lock to take); else false
// after one ❌ line ending in `not_done` (the lock could not be made or
// taken, or another process held it throughout LOCK_WAIT).
bool name_locked(const LaunchLock& lock, const std::string& name, std::string_view not_done);

// A failure of the records is no failure of the launch: one ⚠️ line.
void warn_if_unrecorded(const RecordsResult& result);

// Under the name's LaunchLock: true when `name` is still registered as
// `record`, else false after one ❌ line ending with `not_done` (remove or
// add changed it while this run waited for the lock).
bool still_registered(const Server& server, std::string_view not_done);

// A direct server that launch_and_record started: its process, a child of
// this run, and whether its output goes to its own log.
struct LaunchedServer {
  pid_t pid = -1;
  bool logged = false;
};

// Launches the direct server with its log (launch_with_log) and records the
// launch under the lock: the server's process, or nothing after one ❌ line
// when it is not run with the rights it would get or its log was refused.
// A marker that can't be written in the log, or a launch that can't be
// recorded, gets a ⚠️ line.
std::optional<LaunchedServer> launch_and_record(const LaunchLock& lock, const Server& server);

// Watches a server that launch_and_record launched for START_GRACE: true
// when it is still running then, else false after one ❌ line saying how it
// ended and where its output went.
bool watch_launched(const Server& server, const LaunchedServer& launched);

// Runs `sudo systemctl VERB UNIT` (start or restart) on the server's unit
// and watches the unit for START_GRACE: true when the server is still
// running then, else false after one ❌ line (the step failed, the server
// ended, or systemd could not be asked). A server that ended while systemd
// goes on restarting it gets that said too, with how to stop it.
bool start_unit_and_watch(const std::string& name, const std::string& verb);

// Before a server is started: true when no process other than the server's
// own holds a port of its cfg (a cfg that can't be read is start's own
// business), else false after one ❌ line naming the holder as status does
// (and how to stop it when it is what a mode switch left under the name,
// unless `leftover_ends`: restart ends that first), ending with `not_done`.
// From a fresh look at the host.
bool ports_free(const Server& server, bool leftover_ends, std::string_view not_done);

// The server's own processes as the host has them now: a fresh look, for a
// step that must not act on an earlier one (start's test for a copy that
// already runs, once the name's lock is held).
std::vector<pid_t> running_now(const Server& server);

// What a direct stop signals, from one fresh look at the host: the server's
// own processes (server_processes: its exact command line, its recorded
// launch), each with the start time it was seen with.
struct DirectTargets {
  ServerProcesses processes;
  std::map<pid_t, unsigned long long> started;
};
DirectTargets direct_targets(const Server& server);

// Sends SIGTERM to the direct server's processes (`targets`), each through a
// process descriptor taken while it is the process that was seen, and waits
// up to STOP_TIMEOUT for them to end: true when they have, else false after
// one ❌ line (one could not be signalled, or did not end), which ends with
// `not_done` (what was therefore left undone). No other process is ever
// signalled, whatever its command line.
bool stop_direct_and_wait(const Server& server, const DirectTargets& targets, std::string_view not_done = "");

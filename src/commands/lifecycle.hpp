#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "commands/commands.hpp"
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

// The processes that count as the direct server `name` running `command`:
// those whose command line is `command` of the users that
// find_server_processes trusts, and the process
// that a start of `name` launched and recorded, while it runs, whatever its
// command line. A process in the control group of any instance of the unit
// template is systemd's server, never a direct one.
std::vector<pid_t> server_processes(const std::string& name, const DirectCommand& command);

// Whether the process is in the control group of an instance of the unit
// template: systemd's server, whatever its command line.
bool in_template_unit(pid_t pid);

// What runs under a registered name: the server of the registered mode (the
// unit's control group, or the direct server's processes), and what an
// earlier registration of the name in the other mode left running (the
// launch recorded for a systemd-managed name; the unit's control group for a
// direct one).
struct NameProcesses {
  std::vector<pid_t> server;
  std::vector<pid_t> leftover;
  std::vector<pid_t> all() const;  // both, sorted
};
// The control group of each unit, by unit name, from one `systemctl show`:
// empty for a unit that runs nothing; none at all when systemd could not be
// asked. Only a unit's exact group counts as its own, never another group
// whose path holds the same name.
using UnitGroups = std::map<std::string, std::string>;
UnitGroups unit_groups(const std::vector<std::string>& units);
// Those of the systemd-managed registrations' units (a registry of direct
// servers asks systemd nothing).
UnitGroups registry_unit_groups(const Registry& registry);
NameProcesses name_processes(const std::string& name, const boost::json::value& value, const UnitGroups& groups);

// The direct launch recorded under a systemd-managed name that still runs
// outside the unit: left by an earlier direct registration of the name.
std::optional<Launch> leftover_launch(const std::string& name);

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
bool stop_leftover_launch(const std::string& name, std::string_view not_done);

// The processes with the command line of `command` that are not among
// `server` (server_processes): another user's look-alikes, which status
// shows for what they are.
std::vector<pid_t> look_alike_processes(const DirectCommand& command, const std::vector<pid_t>& server);

// Start and restart hold a LaunchLock (RUN_DIR) around "is it running? ->
// launch -> record", so that starts at the same time launch one server. Only
// root keeps records and takes the lock; when root can't, this prints one
// ⚠️ line and the command goes on without.
void warn_if_unrecorded(const RecordsResult& result);

// Under the name's LaunchLock: true when `name` is still registered as
// `record`, else false after one ❌ line ending with `not_done` (remove or
// add changed it while this run waited for the lock).
bool still_registered(const std::string& name, const ServerRecord& record, std::string_view not_done);

// Launches the direct server (launch_with_log) and records the launch under
// the lock: the server's process, or nothing after one ❌ line when its log
// was refused. A launch that can't be recorded gets a ⚠️ line.
std::optional<LaunchedServer> launch_and_record(const LaunchLock& lock, const std::string& name,
                                                const DirectCommand& command);

// Watches a server that launch_and_record launched for START_GRACE: true
// when it is still running then, else false after one ❌ line saying how it
// ended and where its output went.
bool watch_launched(const std::string& name, const DirectCommand& command, const LaunchedServer& server);

// Runs `sudo systemctl VERB UNIT` (start or restart) on the server's unit
// and watches the unit for START_GRACE: true when the server is still
// running then, else false after one ❌ line (the step failed, the server
// ended, or systemd could not be asked). A server that ended while systemd
// goes on restarting it gets that said too, with how to stop it.
bool start_unit_and_watch(const std::string& name, const std::string& verb);

// Sends SIGTERM to the direct server (pkill on its command line, and the
// recorded launch of `name` directly when its command line is another) and
// waits up to STOP_TIMEOUT for the processes that count as it to end: true
// when they have, else false after one ❌ line, which ends with `not_done`
// (what was therefore left undone).
bool stop_direct_and_wait(const std::string& name, const DirectCommand& command, std::string_view not_done = "");

// enable and disable: has systemd start the server's unit at boot, or no
// longer, with `sudo systemctl enable|disable UNIT`; 0 after a ✅ line
// saying which holds now, else 1 after one ❌ line (a direct server, which
// nothing starts at boot; a name systemd can't take; systemctl failing). A
// name that is not registered gets the usual refusal, and 0.
int change_boot_start(const std::string& name, bool at_boot);

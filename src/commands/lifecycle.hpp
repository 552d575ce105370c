#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "commands/commands.hpp"
#include "control/direct_server.hpp"
#include "control/launches.hpp"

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
// command line.
std::vector<pid_t> server_processes(const std::string& name, const DirectCommand& command);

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
// ended, or systemd could not be asked).
bool start_unit_and_watch(const std::string& name, const std::string& verb);

// Sends SIGTERM to the direct server (pkill on its command line, and the
// recorded launch of `name` directly when its command line is another) and
// waits up to STOP_TIMEOUT for the processes that count as it to end: true
// when they have, else false after one ❌ line, which ends with `not_done`
// (what was therefore left undone).
bool stop_direct_and_wait(const std::string& name, const DirectCommand& command, std::string_view not_done = "");

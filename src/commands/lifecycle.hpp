#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "control/direct_server.hpp"

// The steps that start, restart, stop and remove share, and how long each
// waits: a ✅ line is printed only once what it says holds.

// How long a server that was just started must keep running before start or
// restart calls it started: one that dies of a wrong path or a taken port
// has ended by then.
inline constexpr std::chrono::seconds START_GRACE{1};

// How long a direct server gets to end after SIGTERM before stop, restart
// and remove give up on it.
inline constexpr std::chrono::seconds STOP_TIMEOUT{10};

// The processes that count as the direct server running `command`.
std::vector<pid_t> server_processes(const DirectCommand& command);

// Launches the direct server (launch_with_log) and watches it for
// START_GRACE: true when it is still running then, else false after one ❌
// line: its log was refused, or how it ended and where its output went.
bool launch_and_watch(const std::string& name, const DirectCommand& command);

// Runs `sudo systemctl VERB UNIT` (start or restart) on the server's unit
// and watches the unit for START_GRACE: true when the server is still
// running then, else false after one ❌ line (the step failed, the server
// ended, or systemd could not be asked).
bool start_unit_and_watch(const std::string& name, const std::string& verb);

// Sends SIGTERM to the direct server and waits up to STOP_TIMEOUT for the
// processes that count as it to end: true when they have, else false after
// one ❌ line, which ends with `not_done` (what was therefore left undone).
bool stop_direct_and_wait(const std::string& name, const DirectCommand& command, std::string_view not_done = "");

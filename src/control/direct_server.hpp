#pragma once
#include <sys/types.h>

#include <string>

#include "control/launches.hpp"
#include "control/runner.hpp"

// A direct server: the command line the tool starts it with, and how it is
// found again to stop it.

// What a direct server runs: `{executable} -c {cfg} -e {entry}`.
struct DirectCommand {
  std::string executable;
  std::string cfg;
  std::string entry;
  bool operator==(const DirectCommand&) const = default;
};

Argv direct_argv(const DirectCommand& command);

// Starts the server in a session of its own, so that an interrupt or hangup
// of the shell or script that ran zarv does not reach it, and leaves it
// running; returns its process id (a child of this run). Its standard
// output and error go to `output_fd`, or are discarded when it is -1.
// `before_server`, when given, runs once the server's process exists and
// before it runs the server, so that what it writes to `output_fd` comes
// before the server's own output. Not starting is an unhandled failure.
pid_t launch_direct_server(const DirectCommand& command, int output_fd, const BeforeProgram& before_server = {});

// How sending SIGTERM through pkill went: stopped (pkill signalled every
// matching process, or none was there to signal), or not, with pkill's exit
// status (it could not signal a process of another user, say).
struct StopResult {
  bool stopped = false;
  int pkill_status = 0;
};

// Sends SIGTERM, through pkill, to the processes running `command`. Not
// starting pkill is an unhandled failure.
StopResult stop_direct_server(const DirectCommand& command);

// Sends SIGTERM to the process that `launch` records, through a process
// file descriptor opened first and checked to be that process (its start
// time matches), so that no process that got its ID since is signalled.
// 0 when it was signalled or is gone; else the errno that kept it from
// being signalled.
int terminate_launched(const Launch& launch);

// The pkill -f pattern that matches exactly the command line a direct start
// launched, `{executable} -c {cfg} -e {entry}`, after any leading words (a
// script's command line begins with its interpreter; a wrapper's with its
// own words): every regular-expression character escaped (characters that
// pkill shows as '?' match any), anchored at the end of the command line and
// after its start or a space. The process finder matches the same pattern.
std::string direct_stop_pattern(const DirectCommand& command);

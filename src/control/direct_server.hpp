#pragma once
#include <string>

#include "control/runner.hpp"
#include "registry/registry.hpp"

// A direct server: the command line the tool starts it with, and how it is
// found again to stop it.

// `{acServer} -c {cfg} -e {entry}` from the record; an unhandled failure when
// a member is missing.
Argv direct_command(const ServerRecord& record);

// Starts the server in a session of its own, so that an interrupt or hangup
// of the shell or script that ran zarv does not reach it, and leaves it
// running. Its output is appended to servers/{name}/logs/server.log when
// that directory exists, where `logs` looks; otherwise it is discarded.
// Not starting is an unhandled failure.
void launch_direct_server(const std::string& name, const Argv& command);

// Sends SIGTERM, through pkill, to the processes running `command`. Returns
// false, after an error line, when pkill failed or could not signal a
// process that matched (one of another user, say); no matching process at
// all is not a failure. Not starting pkill is an unhandled failure.
bool stop_direct_server(const std::string& name, const Argv& command);

// The pkill -f pattern that matches exactly the command line a direct start
// launched, `{acServer} -c {cfg} -e {entry}`: every regular-expression
// character escaped (characters that pkill shows as '?' match any), anchored
// at the end of the command line and after its start or a space (a script's
// command line begins with its interpreter).
std::string direct_stop_pattern(const std::string& ac_server, const std::string& cfg, const std::string& entry);

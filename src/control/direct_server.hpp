#pragma once
#include <string>

#include "control/runner.hpp"
#include "registry/registry.hpp"

// A direct server: the command line the tool starts it with, and how it is
// found again to stop it.

// `{acServer} -c {cfg} -e {entry}` from the record; an unhandled failure when
// a member is missing.
Argv direct_command(const ServerRecord& record);

// The pkill -f pattern that matches exactly the command line a direct start
// launched, `{acServer} -c {cfg} -e {entry}`: every regular-expression
// character escaped (characters that pkill shows as '?' match any), anchored
// at the end of the command line and after its start or a space (a script's
// command line begins with its interpreter).
std::string direct_stop_pattern(const std::string& ac_server, const std::string& cfg, const std::string& entry);

/*
 * Runs change_boot_start with false; the invocation must carry a name.
 */
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"

int disable_server(const Invocation& invocation) { return change_boot_start(*invocation.name, false); }

/*
 * Runs change_boot_start with true; the invocation must carry a name.
 */
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"

int enable_server(const Invocation& invocation) { return change_boot_start(*invocation.name, true); }

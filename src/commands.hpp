#pragma once
#include <string>

// One handler per subcommand. Each returns the process's exit status:
// 0 when the command ran to its end (a refusal printed as a message
// included), 1 when it has already told the user why it failed.
int add_server();
int list_servers();
int status();
int start_server(const std::string& name);
int stop_server(const std::string& name);
int logs_server(const std::string& name);
int version();

#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "registry/registry.hpp"

// One handler per subcommand, each in the file named after its row of the
// command table (zarv.cpp). A handler gets the server name when its row takes
// one, and returns the process's exit status.
//
// How every outcome reaches the user:
// - done, or refused with a message (an unregistered name): the handler has
//   printed its lines and returns 0;
// - a step that failed in a way the tool can tell (systemctl reporting an
//   error): that step has printed one ❌ line, and the handler returns 1;
// - anything else (a file that can't be read or written, a program that had
//   to start and could not): the code throws Failure, and main prints
//   `zarv: error: REASON` on standard error and returns 1.
using ServerName = std::optional<std::string>;

int add_server(const ServerName& name);
int list_servers(const ServerName& name);
int status(const ServerName& name);
int start_server(const ServerName& name);
int stop_server(const ServerName& name);
int logs_server(const ServerName& name);
int remove_server(const ServerName& name);
int restart_server(const ServerName& name);
int check_servers(const ServerName& name);

// The line for a registry with no server in it.
inline constexpr const char* NO_SERVERS = "（登録済みサーバーはありません）";

// The refusal for a name that is not registered.
void say_not_registered(const std::string& name);

// Why a systemd-managed server can't run under this name, for a line that
// begins with ⚠️ or ❌ and a space.
std::string unusable_name_text(const std::string& name);

// The process ids, as `PID 12, 34`, for a message about running processes.
std::string pid_list_text(const std::vector<pid_t>& pids);

// Loads the registry and runs `act` on the record registered under `name`,
// returning what it returns. A name that is not registered gets the usual
// refusal instead, and `unregistered` is returned.
int with_registered(const std::string& name, const std::function<int(const ServerRecord&)>& act,
                    int unregistered = 0);

// What a command does to a systemd-managed server and to a direct one.
using SystemdAction = int (*)(const std::string& name);
using DirectAction = int (*)(const std::string& name, const ServerRecord& record);

// with_registered, running the action for the record's mode.
int by_mode(const std::string& name, SystemdAction systemd, DirectAction direct);

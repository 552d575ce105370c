#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "control/direct_server.hpp"
#include "control/runner.hpp"
#include "registry/registry.hpp"

// One handler per subcommand, each in the file named after its row of the
// command table (zarv.cpp). A handler gets what the command line gave it and
// returns the process's exit status. Every line a command prints is written
// in its own file or by one of the shared helpers below; the layers under
// commands/ (control/, registry/) return results and never print.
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

// What the command line gave a handler: the server name when its row takes
// one, and the options its row accepts.
struct Invocation {
  ServerName name;
  bool all = false;                // status --all
  bool json = false;               // --json
  std::optional<long> lines;       // logs -n N
  bool no_follow = false;          // logs --no-follow
};

int add_server(const Invocation& invocation);
int list_servers(const Invocation& invocation);
int status(const Invocation& invocation);
int start_server(const Invocation& invocation);
int stop_server(const Invocation& invocation);
int logs_server(const Invocation& invocation);
int remove_server(const Invocation& invocation);
int restart_server(const Invocation& invocation);
int check_servers(const Invocation& invocation);

// The labels of a record's settings as list and status show them.
inline constexpr const char* LABEL_CFG = "CFG";
inline constexpr const char* LABEL_ENTRY = "ENTRY";
inline constexpr const char* LABEL_AC = "AC";

// A record's settings, four lines as list and status NAME show them.
void say_settings(const ServerRecord& record);

// The command line a direct record runs; an unhandled failure when a member
// is missing.
DirectCommand direct_command(const ServerRecord& record);

// The line for a registry with no server in it.
inline constexpr const char* NO_SERVERS = "（登録済みサーバーはありません）";

// The refusal for a name that is not registered.
void say_not_registered(const std::string& name);

// Why a systemd-managed server can't run under this name, for a line that
// begins with ⚠️ or ❌ and a space.
std::string unusable_name_text(const std::string& name);

// The process ids, as `PID 12, 34`, for a message about running processes.
std::string pid_list_text(const std::vector<pid_t>& pids);

// How systemctl ended, for the end of a line: `(終了ステータス N)。`.
std::string exit_status_text(const RunResult& result);

// Runs `sudo systemctl VERB... UNIT`; true when it succeeded, else false
// after one ❌ line naming the step.
bool systemctl_step(const Argv& verb, const std::string& unit, Output output = Output::shown);

// Has systemd reload its unit files; true when it did, else false after a
// ⚠️ line.
bool reload_step();

// For a foreground program whose caller has nothing more to say: when it
// could not be started, a one-line diagnostic naming it goes to standard
// error and the command carries on.
void report_if_not_started(const RunResult& result);

// Starts a direct server (launch_direct_server) and, when its output goes to
// its server.log, first marks there where this run's output begins, one line
// written at once: `==== zarv YYYY-MM-DD HH:MM:SS PID N で起動 ====` (local
// time, the server's process id). A marker that can't be written gets a ⚠️
// line, and the server runs on.
void launch_marked(const std::string& name, const DirectCommand& command);

// The ❌ line of a direct stop that pkill could not complete.
void say_stop_failed(const std::string& name, const StopResult& result);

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

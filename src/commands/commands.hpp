#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "commands/server.hpp"
#include "control/direct_server.hpp"
#include "control/runner.hpp"
#include "control/sudo.hpp"
#include "registry/registry.hpp"

// One handler per subcommand, each in the file named after its row of the
// command table (zarv.cpp; enable and disable share boot.cpp). A handler gets what the command line gave it and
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

// add's options: a registration without the dialogue when the name and the
// two paths are given.
struct Registration {
  std::optional<std::string> name;
  std::optional<std::string> cfg;
  std::optional<std::string> entry;
  std::optional<std::string> acserver;
  bool systemd = false;
  bool dry_run = false;  // say what would change, change nothing
};

// What the command line gave a handler: the server name when its row takes
// one, and the options its row accepts.
struct Invocation {
  ServerName name;
  Registration registration;       // add
  bool yes = false;                // remove --yes
  bool all = false;                // status --all
  bool json = false;               // --json
  bool prometheus = false;         // status --prometheus
  std::optional<std::string> output;  // status --prometheus --output FILE
  std::optional<long> lines;       // logs -n N
  bool no_follow = false;          // logs --no-follow
  bool test = false;               // alert --test
  std::optional<std::string> action;    // schedule's restart, stop or start
  std::optional<std::string> calendar;  // schedule's calendar expression
  bool clear = false;              // schedule --clear
  bool run = false;                // schedule --run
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
int enable_server(const Invocation& invocation);
int disable_server(const Invocation& invocation);
int alert_server(const Invocation& invocation);
int schedule(const Invocation& invocation);

// status --all: one line (or JSON object, or set of metrics) for every
// registered server.
enum class OverviewForm { table, json, prometheus };
// With `output`, the metrics go to that file, replaced atomically, instead
// of standard output.
int status_overview(OverviewForm form, const std::optional<std::string>& output = std::nullopt);

// The labels of a record's settings as list and status show them.
inline constexpr const char* LABEL_CFG = "CFG";
inline constexpr const char* LABEL_ENTRY = "ENTRY";
inline constexpr const char* LABEL_AC = "AC";

// A record's settings, four lines as list and status NAME show them.
void say_settings(const ServerRecord& record);

// A moment as the tool shows it, in local time: `YYYY-MM-DD HH:MM:SS`;
// nothing when it can't be told.
std::optional<std::string> local_time_text(time_t when);

// That two registrations run the same command line, for a line that begins
// with ⚠️ or ❌ and a space.
std::string same_command_text(const std::string& name, const std::string& other);

// A table: each row a line, each column padded to its widest cell (in
// terminal columns) and two spaces before the next; the last one unpadded.
void say_table(const std::vector<std::vector<std::string>>& rows);

// The line for a registry with no server in it.
inline constexpr const char* NO_SERVERS = "（登録済みサーバーはありません）";

// That systemd does not run on this host, for a line that begins with ⚠️ or
// ❌ and a space, before what it means.
std::string systemd_absent_text();

// That a systemd-managed server's verb did nothing, as systemd does not run
// on this host, for a line that begins with ❌ and a space.
std::string systemd_absent_refusal_text(const std::string& name);

// The refusal for a name that is not registered, and on a line of its own
// the registered name closest to it when one is near (closest_name.hpp):
// a typo's answer.
void say_not_registered(const std::string& name, const Registry& registry);

// The refusal of add and remove for a user who can't change the registry,
// before anything is asked.
void say_registry_needs_root();

// Why a systemd-managed server can't run under this name, for a line that
// begins with ⚠️ or ❌ and a space.
std::string unusable_name_text(const std::string& name);

// The process ids, as `PID 12, 34`, for a message about running processes.
std::string pid_list_text(const std::vector<pid_t>& pids);

// How systemctl ended, for the end of a line: `(終了ステータス N)。`.
std::string exit_status_text(const RunResult& result);

// Why a program run through sudo failed (`step`, such as `systemctl stop`),
// for a line that begins with ❌ and a space: that root's rights are needed
// when sudo itself refused to run it, else how the program ended.
std::string failed_as_root_text(const std::string& step, const AsRoot& run);

// How a server process ended, for inside a line: `終了ステータス N` or
// `シグナル SIGNAME`.
std::string process_end_text(const ProcessEnd& end);

// For a foreground program whose caller has nothing more to say: when it
// could not be started, a one-line diagnostic naming it goes to standard
// error and the command carries on.
void report_if_not_started(const RunResult& result);

// Why start and restart do not run a direct server whose identity is
// refused, for a line that begins with ❌ and a space.
std::string not_started_text(const LaunchIdentity& identity, const std::string& name);

// Why enable and disable refuse a direct server, for a line that begins
// with ❌ and a space.
std::string never_at_boot_text(const std::string& name);

// A user by name for a message, or `UID N` when the user has no account.
std::string account_text(uid_t uid);

// Why a direct server is not run at all (a refused identity), naming the
// step, for inside a line.
std::string refused_identity_text(const LaunchIdentity& identity);

// Loads the registry and runs `act` on the server registered under `name`,
// returning what it returns. A name that is not registered gets the usual
// refusal instead, and `unregistered` is returned; a value that is no JSON
// object is an unhandled failure.
int with_server(const std::string& name, const std::function<int(const Server&)>& act, int unregistered = 0);

// The words for a server's mode: in a table (`手動`, `-` for no record) and
// as JSON (`unknown` for no record).
struct ModeWords {
  const char* text;
  const char* json;
};
ModeWords mode_words(Mode mode);

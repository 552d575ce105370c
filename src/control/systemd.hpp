#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/runner.hpp"
#include "control/sudo.hpp"

// The calls to systemd, and the names of the template's instances. Each call
// returns how systemctl ended; the command decides what to say of it. Not
// starting sudo or systemctl is an unhandled failure.

// Whether the host runs systemd as its service manager, as sd_booted(3)
// tells it: SYSTEMD_RUNTIME_DIR is a directory. Where it is not (a
// container, say), no systemctl or journalctl is run at all.
inline constexpr const char* SYSTEMD_RUNTIME_DIR = "/run/systemd/system";
bool systemd_booted();

// The systemd unit instance of a server: the name goes in verbatim.
std::string unit_instance_name(std::string_view server_name);

// Whether systemd takes `name` verbatim as the instance of the template: it
// is non-empty, every byte is one of A-Z a-z 0-9 : _ . - \ @, and the unit
// name is at most 255 bytes.
bool is_usable_instance_name(std::string_view name);

// `sudo systemctl daemon-reload`: has systemd re-read its unit files, with
// systemctl's standard output shown or discarded.
AsRoot reload_systemd(Output output = Output::shown);

// Runs `sudo systemctl VERB... UNIT`, with systemctl's standard output shown
// or discarded (its standard error is always shown).
AsRoot run_systemctl(const Argv& verb, const std::string& unit, Output output = Output::shown);

// The unit's properties as `systemctl show -p KEY,... UNIT` gives them, one
// KEY=VALUE line each; run without sudo, as reading needs no privileges. A
// property systemctl leaves out is absent; when systemctl reports a failure
// (result.status is not 0) there are none.
using UnitProperties = std::map<std::string, std::string>;
struct UnitShow {
  RunResult result;
  UnitProperties properties;
};
UnitShow show_unit(const std::string& unit, const std::vector<std::string>& keys);

// show_unit for several units: the properties of each unit, in the order
// given (systemctl prints a block per unit, separated by empty lines). As
// few systemctl calls as fit the units into argument vectors of
// argument_room() bytes (one, but for tens of thousands of units). When a
// call reports a failure there are none, and `result` is that call's.
struct UnitsShow {
  RunResult result;
  std::vector<UnitProperties> units;
};
UnitsShow show_units(const std::vector<std::string>& units, const std::vector<std::string>& keys);

// The units in batches, in the order given, so that `fixed` followed by one
// batch takes at most `room` bytes of an argument vector, counted as the
// kernel counts it: each string with its NUL byte, and a pointer to it. A
// batch holds one unit at least, however long. Nothing for no units.
std::vector<std::vector<std::string>> argument_batches(const std::vector<std::string>& fixed,
                                                       const std::vector<std::string>& units, size_t room);

// The bytes that the arguments of a program this tool starts may take,
// well under what the kernel allows: half of the system's limit
// (sysconf(_SC_ARG_MAX)) left once this process's environment, which the
// program gets too, is counted.
size_t argument_room();

// The value systemctl show gave for `key`; empty when it is absent.
std::string unit_property(const UnitProperties& properties, const std::string& key);

// A number systemctl show gave for `key`; nothing when it is absent or not a
// number.
std::optional<long long> unit_number(const UnitProperties& properties, const std::string& key);

// Whether the unit runs, as `systemctl is-active` counts it (ActiveState
// active or reloading), and whether it starts at boot (UnitFileState enabled
// or enabled-runtime).
bool unit_running(const UnitProperties& properties);
bool unit_enabled(const UnitProperties& properties);

// How the unit's main process last ended, from ExecMainCode and
// ExecMainStatus; nothing while it has not ended (or nothing is known).
std::optional<ProcessEnd> main_process_end(const UnitProperties& properties);

// Whether the unit's server has ended since it was started, by what systemd
// shows now: the unit failed, is inactive or going down, waits to be
// restarted (auto-restart), or systemd's restart count (NRestarts) is above
// `fewest_restarts`, the smallest count seen since just before the start
// (systemd may reset the count when the unit is started by hand).
bool unit_server_ended(const UnitProperties& properties, std::optional<long long> fewest_restarts);

// What watching a unit that was just started or restarted showed.
struct UnitWatch {
  RunResult result;           // of the last systemctl show; not 0: it failed, and nothing is known
  bool ended = false;         // unit_server_ended held at some look
  UnitProperties properties;  // as last shown
};

// The properties that the watch reads, for the show before the start.
extern const std::vector<std::string> WATCH_KEYS;

// Looks at the unit with systemctl show, at once and then every little
// while, until `grace` has passed since the call or the server has ended.
// `before` is what was shown just before the start, when that worked.
UnitWatch watch_unit(const std::string& unit, const UnitProperties* before, std::chrono::milliseconds grace);

// Whether a unit would run a server now or at the next boot: enabled (its
// UnitFileState is enabled or enabled-runtime), or active in any way
// (ActiveState other than inactive and failed: running, starting, waiting
// to be restarted). Both false when systemctl failed (result.status not 0).
struct UnitUse {
  RunResult result;
  bool enabled = false;
  bool active = false;
  std::string file_state;    // UnitFileState as shown
  std::string active_state;  // ActiveState as shown
  std::string control_group; // ControlGroup as shown: empty when nothing runs in the unit
};
UnitUse unit_in_use(const std::string& unit);

// unit_in_use from properties already shown (ActiveState, UnitFileState,
// ControlGroup).
UnitUse unit_use_of(const UnitShow& show);

// What the journal holds of a unit's recent runs, from systemd's own
// entries (those of PID 1, which no other process can write as): when the
// unit was started and how its main process ended when it failed. systemctl
// show forgets how the main process ended once systemd starts it again.
struct UnitRun {
  ProcessEnd end;
  long long ended_usec = 0;                // CLOCK_REALTIME, microseconds
  std::optional<long long> lasted_usec;    // since the start before it, in the same boot
};
struct UnitHistory {
  RunResult result;            // of journalctl; not 0: nothing is known
  std::vector<UnitRun> runs;   // runs that ended in a failure, oldest first
};
UnitHistory unit_history(const std::string& unit);

// The runs in the text of `journalctl -o json` (one entry a line, oldest
// first) of the entries that unit_history asks for; lines that are not such
// entries are skipped.
std::vector<UnitRun> parse_unit_runs(std::string_view journal);

// How many runs in a row, the latest first, lasted less than `shorter_than`.
int short_runs_in_a_row(const UnitHistory& history, std::chrono::microseconds shorter_than);

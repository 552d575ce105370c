#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/ports.hpp"
#include "commands/server.hpp"
#include "control/host.hpp"
#include "control/processes.hpp"
#include "control/schedules.hpp"
#include "control/systemd.hpp"
#include "control/unit_failure.hpp"
#include "registry/registry.hpp"

// Every registered server as the host shows it: one Observed per
// registration, gathered once per command from the Servers and the Host.
// status NAME, status --all (its table, JSON and metrics) and check's port
// findings all print from it, so that no two views tell a server's state,
// processes, leftovers or ports differently, and a process is attributed to
// one registration only. Nothing here prints.

// A server's state, as every view tells it.
enum class State { running, stopped, starting, auto_restart, stopping, failed, unusable_name, broken, unknown };

struct StateWords {
  const char* text;  // the table's word
  const char* json;  // the JSON value
};
StateWords state_words(State state);

// What an earlier registration of the name in the other mode left: the
// direct launch of a name now systemd-managed, or the unit of a name now
// direct, enabled or active (or with processes in it).
struct Leftover {
  enum class Kind { none, direct, systemd };
  Kind kind = Kind::none;
  std::vector<pid_t> pids;              // what runs of it, sorted
  std::optional<ProcessDetails> launch;  // direct: the launch's process
  std::string unit;                      // systemd: the unit
  UnitUse use;                           // systemd: what systemd says of it
};

// A process that runs a direct server's command line and is not its own:
// another user's copy, or another registration's server (`server` names it).
struct LookAlike {
  ProcessDetails details;
  std::string server;
};

struct Observed {
  const Server* server = nullptr;
  State state = State::unknown;
  // systemd-managed: its unit's properties; nullptr when the name can't be
  // an instance or systemd could not answer.
  const UnitProperties* unit = nullptr;
  // systemd-managed: what systemd says of a unit it gave up on (failed).
  std::optional<UnitFailure> failure;
  // The server's own processes (a systemd server's include its unit's main
  // process, as systemd names it), by pid, and the details of those that
  // still run.
  std::vector<pid_t> pids;
  std::vector<ProcessDetails> processes;
  std::optional<long long> start_time;  // of the earliest of `processes`, seconds since the epoch
  std::vector<LookAlike> look_alikes;    // direct only
  Leftover leftover;
  // A direct name's unit could not be asked about (systemctl show failed).
  bool leftover_unknown = false;
  CfgPorts cfg;             // what reading the cfg in use gave (Server::cfg_in_use)
  bool ports_known = false;  // the cfg was read and parsed, and the record is not broken
  std::vector<PortState> ports;
  HeldView held;            // what the server's own processes hold
  std::vector<Schedule> schedules;  // its timers' schedules (zarv schedule), in the order of their actions
};

// What a command gathers: everything, as the views print it; or only the
// ports, with the servers' own processes (`pids`) looked up only when one
// of the ports is held (check).
enum class Gather { everything, ports };

struct Fleet {
  std::vector<Server> servers;     // registry order
  std::vector<Observed> observed;  // one per server, same order; each points into `servers`
  // Some systemd-managed server's unit could not be asked about: systemctl
  // failed, or (systemd_absent) systemd does not run on the host.
  bool systemd_unknown = false;
  bool systemd_absent = false;
};

// The units a command that observes `servers` asks systemd about, at once:
// the systemd-managed servers' units with `keys`, then (unless the command
// has no use for them) the units that earlier systemd registrations of
// direct names may have left (ActiveState, UnitFileState and ControlGroup),
// in registry order. Names systemd can't take have no unit to ask about.
// The timers of `schedules` (those of registered names) are asked about
// last, with TIMER_KEYS.
enum class Leftovers { asked, not_asked };
UnitsWanted fleet_units(const std::vector<Server>& servers, const std::vector<std::string>& keys,
                        Leftovers leftovers = Leftovers::asked, const std::vector<ScheduleFile>& schedules = {});

// Observes every one of `servers` (resolve_servers of the registry) on
// `host`, which was made with the units fleet_units gives for them (and for
// the same `schedules`).
Fleet observe(std::vector<Server> servers, const Host& host, Gather gather = Gather::everything,
              const std::vector<ScheduleFile>& schedules = {});

// The members that status NAME --json and status --all --json share, each
// written once: the server's processes, its cfg's ports with their holders
// (null when they are not known), and what a mode switch left (null for
// nothing).
boost::json::value pids_json(const std::vector<pid_t>& pids);
boost::json::value ports_json(const Observed& seen);
boost::json::value leftover_json(const Leftover& leftover);
boost::json::value schedules_json(const Observed& seen);

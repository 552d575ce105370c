/*
 * Gathers what the views show about a set of servers and turns parts of it into JSON. fleet_units
 * first lists the units and properties to ask systemd for; observe then looks up those same unit
 * names through the host and fills one Observed per server, at the same index as the server
 * itself. Inside observe, ports are read first, then the owners of processes, then states and
 * leftovers, and port states last, since they need the owners. When only ports are wanted and none
 * is held, the search for owners is skipped.
 */
#include "commands/fleet.hpp"

#include <algorithm>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/schedule.hpp"
#include "control/direct_server.hpp"

namespace {

// What a view asks of the unit that an earlier systemd registration of a
// direct name may have left.
const std::vector<std::string> LEFTOVER_KEYS = {"ActiveState", "UnitFileState", "ControlGroup"};

// Running is decided first by unit_running, so the comparisons below sort out the units that it
// does not count. An ActiveState that none of them names ends as unknown.
State systemd_state(const UnitProperties& unit) {
  if (unit_running(unit)) return State::running;
  const std::string active = unit_property(unit, "ActiveState");
  if (active == "inactive") return State::stopped;
  if (active == "failed") return State::failed;
  if (active == "deactivating") return State::stopping;
  if (active == "activating") {
    // While systemd waits out the restart delay, the unit reports activating with the substate
    // auto-restart; telling it apart shows a server that went down and is due to come back, not
    // one on its first start.
    return unit_property(unit, "SubState") == "auto-restart" ? State::auto_restart : State::starting;
  }
  return State::unknown;
}

// Keeps the order of first appearance and drops duplicates, as the view's own keys may overlap
// with the leftover and timer keys.
void add_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// A process can end between being listed and being read, and is then skipped. The result may
// therefore be shorter than pids and must not be matched to it by index.
std::vector<ProcessDetails> details_of(const Host& host, const std::vector<pid_t>& pids) {
  std::vector<ProcessDetails> details;
  for (const pid_t pid : pids) {
    if (std::optional<ProcessDetails> one = host.details(pid)) details.push_back(std::move(*one));
  }
  return details;
}

// The server's state, its own processes and what a mode switch left, for a
// view that prints them.
void observe_processes(Observed& seen, const ServerProcesses& procs, const Host& host, const ProcessNames& names,
                       bool& systemd_unknown) {
  // The caller must have set seen.server before this runs. The order of the branches below
  // matters: a broken record and an unusable name are settled before systemd is consulted, so no
  // unit is looked up for them.
  const Server& server = *seen.server;
  seen.pids = procs.server;
  if (is_broken(server)) {
    seen.state = State::broken;
  } else if (server.systemd() && !server.usable_name) {
    seen.state = State::unusable_name;
  } else if (server.systemd()) {
    seen.unit = host.unit(server.unit());
    if (!seen.unit) {
      // systemctl failed; or systemd does not run, which the view tells apart.
      seen.state = State::unknown;
      // Without unit properties, a host where systemd runs means that the query itself failed,
      // which is what this flag reports. A host without systemd leaves it false and is covered by
      // systemd_absent.
      systemd_unknown = host.systemd_booted();
    } else {
      seen.state = systemd_state(*seen.unit);
      seen.failure = unit_failure(*seen.unit);
      // The main process is in the unit's control group, unless it ended
      // meanwhile; it is shown all the same, as systemd names it.
      if (const std::optional<long long> main_pid = unit_number(*seen.unit, "MainPID"); main_pid && *main_pid > 0) {
        // systemd reports MainPID as 0 when there is no main process, hence the test for a
        // positive number. With pids 40 and 42 and a MainPID of 41, the list becomes 40, 41, 42;
        // the sort restores the order after the append.
        const pid_t pid = static_cast<pid_t>(*main_pid);
        if (std::find(seen.pids.begin(), seen.pids.end(), pid) == seen.pids.end()) {
          seen.pids.push_back(pid);
          std::sort(seen.pids.begin(), seen.pids.end());
        }
      }
    }
  } else {
    seen.state = procs.server.empty() ? State::stopped : State::running;
  }
  // Details are read for the processes found by ownership, not for seen.pids, so a main process
  // added above appears in the pid list without an entry here. The earliest start among them
  // becomes the server's start time, which stays unset when no details could be read.
  seen.processes = details_of(host, procs.server);
  for (const ProcessDetails& details : seen.processes) {
    if (!seen.start_time || details.start_time < *seen.start_time) seen.start_time = details.start_time;
  }

  // The two directions of a mode switch leave different things behind: a server now under systemd
  // may still have directly started processes, and one now direct may still have a unit. The
  // launch details come from the first leftover process and are empty if it has ended meanwhile.
  if (server.systemd()) {
    if (!procs.leftover.empty()) {
      seen.leftover.kind = Leftover::Kind::direct;
      seen.leftover.pids = procs.leftover;
      seen.leftover.launch = host.details(procs.leftover.front());
    }
  } else if (server.record && server.usable_name && host.systemd_booted()) {
    // Where systemd does not run, no unit is left running under the name.
    const UnitProperties* unit = host.unit(server.unit());
    if (!unit) {
      seen.leftover_unknown = true;
    } else {
      // unit_use_of expects the outcome of a query along with its properties; these were obtained
      // earlier, so a default RunResult fills that place.
      UnitUse use = unit_use_of({RunResult{}, *unit});
      // An enabled unit counts even when it is inactive, because it would start at the next boot
      // beside the direct server.
      if (use.enabled || use.active || !procs.leftover.empty()) {
        seen.leftover.kind = Leftover::Kind::systemd;
        seen.leftover.unit = server.unit();
        seen.leftover.use = std::move(use);
        seen.leftover.pids = procs.leftover;
      }
    }
  }

  // Processes of another user with the direct server's command line, and
  // other registrations' servers that run it; not what a mode switch left
  // under the name, which is told as such.
  if (server.direct() && server.runs) {
    // Processes already attributed to this server, current or leftover, are taken out of the
    // matches, so what remains merely shares the command line.
    const std::vector<pid_t> known = procs.all();
    for (const pid_t pid : host.running(direct_argv(*server.runs))) {
      if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
      std::optional<ProcessDetails> details = host.details(pid);
      if (!details) continue;
      const auto whose = names.find(pid);
      // An empty name means that no registration in this fleet claims the process.
      seen.look_alikes.push_back({std::move(*details), whose == names.end() ? std::string() : whose->second});
    }
  }
}

}  // namespace

// The first word is for people and the second for JSON output, where scripts may depend on it. The
// return after the switch covers a value outside the enumerators.
StateWords state_words(State state) {
  switch (state) {
    case State::running: return {"稼働中", "running"};
    case State::stopped: return {"停止", "stopped"};
    case State::starting: return {"起動中", "starting"};
    case State::auto_restart: return {"再起動待ち", "auto-restart"};
    case State::stopping: return {"停止中", "stopping"};
    case State::failed: return {"失敗", "failed"};
    case State::unusable_name: return {"名前を使えません", "unusable-name"};
    case State::broken: return {"登録内容が壊れています", "broken-record"};
    case State::unknown: return {"不明", "unknown"};
  }
  return {"不明", "unknown"};
}

// The units named here must stay in step with the host.unit lookups in observe. For two systemd
// servers, one direct server and one schedule, all with usable names and leftovers asked for, the
// result holds four units, and the keys are the view's own plus the leftover and timer keys.
UnitsWanted fleet_units(const std::vector<Server>& servers, const std::vector<std::string>& keys, Leftovers leftovers,
                        const std::vector<ScheduleFile>& schedules) {
  UnitsWanted wanted;
  for (const Server& server : servers) {
    if (server.systemd() && server.usable_name) wanted.units.push_back(server.unit());
  }
  // The view's own keys describe managed servers, so they are left out when there are none; keys
  // needed for leftovers or timers are added separately.
  if (!wanted.units.empty()) wanted.keys = keys;
  if (leftovers == Leftovers::asked) {
    // Remembering the count before the direct names are appended shows afterwards whether any was
    // added, and so whether the leftover keys are needed.
    const size_t managed = wanted.units.size();
    for (const Server& server : servers) {
      if (server.direct() && server.usable_name) wanted.units.push_back(server.unit());
    }
    if (wanted.units.size() > managed) {
      for (const std::string& key : LEFTOVER_KEYS) add_key(wanted.keys, key);
    }
  }
  bool timers = false;
  for (const ScheduleFile& file : schedules) {
    // A schedule file whose server is not registered is passed over, as observe does with its
    // index.
    if (std::none_of(servers.begin(), servers.end(), [&file](const Server& server) { return server.name == file.name; }))
      continue;
    wanted.units.push_back(timer_unit(file.name, file.action));
    timers = true;
  }
  if (timers) {
    for (const std::string& key : TIMER_KEYS) add_key(wanted.keys, key);
  }
  return wanted;
}

// The order of the steps is binding: names must be complete before processes are observed, and
// port states must exist before the held views are built from them.
Fleet observe(std::vector<Server> servers, const Host& host, Gather gather, const std::vector<ScheduleFile>& schedules) {
  Fleet fleet;
  fleet.servers = std::move(servers);
  const size_t count = fleet.servers.size();
  // Sized once and not resized later, as is fleet.servers, because each Observed keeps a pointer
  // to its server. Moving the vectors keeps those pointers valid; copying them would leave the
  // copies pointing into the original.
  fleet.observed.resize(count);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < count; ++i) index.emplace(fleet.servers[i].name, i);
  for (const ScheduleFile& file : schedules) {
    const auto found = index.find(file.name);
    if (found == index.end()) continue;
    fleet.observed[found->second].schedules.push_back(schedule_of(file, host.unit(timer_unit(file.name, file.action))));
  }
  // What each cfg in use asks for. A broken record runs nothing, so no view
  // shows its cfg's ports, but check still looks at what that cfg asks for.
  std::vector<std::vector<PortSetting>> settings(count);
  std::vector<bool> known(count, false);
  for (size_t i = 0; i < count; ++i) {
    Observed& seen = fleet.observed[i];
    seen.server = &fleet.servers[i];
    seen.cfg = read_cfg_ports(*seen.server);
    // settings may be filled for a broken record while ports_known is false for it: the settings
    // still go into the port checks below, and the flag tells views not to show them.
    if (ports_known(seen.cfg)) settings[i] = seen.cfg.ports.settings;
    seen.ports_known = ports_known(seen.cfg) && !is_broken(*seen.server);
    known[i] = seen.ports_known;
  }

  // Whose each process is: needed for every view, and for the ports alone
  // only when one of them is held (by whom, then, is the question).
  bool whose_needed = gather == Gather::everything;
  // Ports alone take a cheaper route: settings without a port number are skipped, and the rest are
  // checked for being held. If none is, no process needs to be matched to a server.
  if (!whose_needed) {
    std::vector<std::pair<Protocol, int>> wanted;
    for (const auto& server : settings)
      for (const PortSetting& setting : server)
        if (setting.port) wanted.emplace_back(protocol_of(setting.protocol), *setting.port);
    // The processes that run a direct server's command line are read first:
    // they most likely hold what is held, and no other process's
    // descriptors need reading then.
    std::vector<pid_t> likely;
    for (const Server& server : fleet.servers) {
      if (!server.direct() || !server.runs) continue;
      const std::vector<pid_t> running = host.running(direct_argv(*server.runs));
      likely.insert(likely.end(), running.begin(), running.end());
    }
    const std::vector<PortOwners> owners = find_port_owners(host, wanted, likely);
    whose_needed = std::any_of(owners.begin(), owners.end(), [](const PortOwners& owner) { return owner.held; });
  }
  // Sized to count even when owners are not gathered, so that the loops below can index it; the
  // entries then stay empty.
  std::vector<ServerProcesses> procs(count);
  ProcessNames names;
  if (whose_needed) {
    for (size_t i = 0; i < count; ++i) {
      procs[i] = server_processes(fleet.servers[i], host);
      // emplace keeps the first entry, so a process matched by two registrations with the same
      // command line is named after the earlier server.
      for (const pid_t pid : procs[i].all()) names.emplace(pid, fleet.servers[i].name);
    }
  }
  // Set only when the absence matters, that is, when at least one server in the fleet is managed
  // by systemd.
  fleet.systemd_absent = !host.systemd_booted() && std::any_of(fleet.servers.begin(), fleet.servers.end(),
                                                              [](const Server& server) { return server.systemd(); });
  // Runs as a second loop because a look-alike of one server may belong to a later one, whose
  // processes must already be in names.
  for (size_t i = 0; i < count; ++i) {
    if (gather == Gather::everything) {
      observe_processes(fleet.observed[i], procs[i], host, names, fleet.systemd_unknown);
    } else {
      fleet.observed[i].pids = procs[i].server;
    }
  }

  // settings, holders, own, states and known run parallel to fleet.servers; index i means the same
  // server in each of them.
  std::vector<PortHolders> holders(count);
  std::vector<std::vector<pid_t>> own(count);
  for (size_t i = 0; i < count; ++i) {
    // Holders keep a server's current processes apart from its leftover ones, while own lists the
    // current ones alone, so a leftover process is not passed to held_views as the server's own.
    holders[i] = {procs[i].server, procs[i].leftover};
    own[i] = procs[i].server;
  }
  std::vector<std::vector<PortState>> states = port_states(host, settings, holders, names);
  std::vector<HeldView> held = held_views(host, own, states, known);
  for (size_t i = 0; i < count; ++i) {
    fleet.observed[i].ports = std::move(states[i]);
    fleet.observed[i].held = std::move(held[i]);
  }
  return fleet;
}

boost::json::value pids_json(const std::vector<pid_t>& pids) {
  boost::json::array list;
  for (const pid_t pid : pids) list.push_back(pid);
  return list;
}

boost::json::value ports_json(const Observed& seen) {
  // Null says that the ports could not be determined or belong to a broken record; an empty array
  // says that they are known and there are none.
  if (!seen.ports_known) return nullptr;
  boost::json::array list;
  for (const PortState& port : seen.ports) list.push_back(port_json(port));
  return list;
}

// Both kinds produce the same seven keys, with null where one does not apply, so a reader of the
// JSON need not test for missing members.
boost::json::value leftover_json(const Leftover& leftover) {
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? boost::json::value(nullptr) : boost::json::value(text);
  };
  switch (leftover.kind) {
    case Leftover::Kind::none: return nullptr;
    case Leftover::Kind::direct:
      // front() needs a non-empty list. observe_processes guarantees it by setting this kind only
      // when leftover processes were found; other code that sets the kind must do the same.
      return boost::json::object{{"kind", "direct"},
                                 {"pids", pids_json(leftover.pids)},
                                 {"pid", leftover.pids.front()},
                                 {"user", leftover.launch ? boost::json::value(leftover.launch->user) : nullptr},
                                 {"unit", nullptr},
                                 {"active_state", nullptr},
                                 {"enabled", nullptr}};
    case Leftover::Kind::systemd:
      // Here pids may be empty, as a unit that is merely enabled also counts as a leftover. An
      // empty active state is written as null.
      return boost::json::object{{"kind", "systemd"},
                                 {"pids", pids_json(leftover.pids)},
                                 {"pid", nullptr},
                                 {"user", nullptr},
                                 {"unit", leftover.unit},
                                 {"active_state", text_or_null(leftover.use.active_state)},
                                 {"enabled", leftover.use.enabled}};
  }
  return nullptr;
}

boost::json::value schedules_json(const Observed& seen) {
  boost::json::array list;
  for (const Schedule& schedule : seen.schedules) list.push_back(schedule_json(schedule));
  return list;
}

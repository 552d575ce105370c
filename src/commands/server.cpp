/*
 * Turns registry records into Server values and finds the processes that belong to them.
 * resolve_server settles the mode and the command line once, and the process lookup and both
 * command line comparisons work from that result. Control groups are fetched separately and handed
 * in as a map, so that one query to systemd can serve many servers.
 */
#include "commands/server.hpp"

#include <algorithm>

#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

// The members of a command line, in the order the command line has them.
constexpr std::string_view COMMAND_KEYS[] = {KEY_ACSERVER, KEY_CFG, KEY_ENTRY};

bool in_template_unit(pid_t pid) { return !unit_of_process(pid, UNIT_PREFIX, UNIT_SUFFIX).empty(); }

// Keeps the list sorted and free of duplicates: adding 200 to {120, 340} gives {120, 200, 340},
// and adding 120 changes nothing.
void add_sorted(std::vector<pid_t>& pids, pid_t pid) {
  if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return;
  pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
}

}  // namespace

std::string Server::unit() const { return usable_name ? unit_instance_name(name) : std::string(); }

// What runs comes first, so a systemd-managed server reports the template's cfg even when its
// record stores another. The record is read only for direct mode, which mode_of gives to JSON
// objects alone, so the pointer is not null there.
std::optional<std::string> Server::cfg_in_use() const {
  if (runs) return runs->cfg;
  if (direct() && record->contains(KEY_CFG)) return record_member(*record, KEY_CFG);
  return std::nullopt;
}

// Meant for direct servers: one without a command line has at least one entry in missing, so
// front() is valid and the failure comes before runs is dereferenced.
const DirectCommand& Server::direct_command() const {
  // record_member names the member in its failure.
  if (!runs) record_member(*record, missing.front());
  return *runs;
}

Mode mode_of(const boost::json::value& value) {
  if (!value.is_object()) return Mode::not_a_record;
  return is_systemd_managed(value.get_object()) ? Mode::systemd : Mode::direct;
}

Server resolve_server(const std::string& name, const boost::json::value& value) {
  Server server;
  server.name = name;
  server.usable_name = is_usable_instance_name(name);
  server.mode = mode_of(value);
  if (!value.is_object()) return server;
  const ServerRecord& record = value.get_object();
  server.record = &record;
  for (const std::string_view key : COMMAND_KEYS)
    if (!record.contains(key)) server.missing.push_back(key);
  // The missing members do not matter in this branch: a systemd record that lacks KEY_CFG still
  // gets a full command line, provided the name is usable.
  if (server.systemd()) {
    if (server.usable_name) server.runs = DirectCommand{DEFAULT_ACSERVER, fixed_cfg(name), fixed_entry(name)};
  } else if (server.missing.empty()) {
    server.runs = DirectCommand{record_member(record, KEY_ACSERVER), record_member(record, KEY_CFG),
                                record_member(record, KEY_ENTRY)};
  }
  return server;
}

std::vector<Server> resolve_servers(const Registry& registry) {
  std::vector<Server> servers;
  servers.reserve(registry.size());
  for (const auto& member : registry) servers.push_back(resolve_server(std::string(member.key()), member.value()));
  return servers;
}

UnitGroups unit_groups(const std::vector<std::string>& units) {
  UnitGroups groups;
  if (units.empty()) return groups;
  const UnitsShow show = show_units(units, {"ControlGroup"});
  if (show.result.status != 0) return groups;
  // Pairs names with answers by position, so show.units must hold one entry for each requested
  // unit, in the same order.
  for (size_t i = 0; i < units.size(); ++i) groups[units[i]] = unit_property(show.units[i], "ControlGroup");
  return groups;
}

UnitGroups server_unit_groups(const std::vector<Server>& servers) {
  std::vector<std::string> units;
  for (const Server& server : servers)
    if (server.systemd() && server.usable_name) units.push_back(server.unit());
  return unit_groups(units);
}

std::vector<pid_t> ServerProcesses::all() const {
  std::vector<pid_t> both = server;
  both.insert(both.end(), leftover.begin(), leftover.end());
  std::sort(both.begin(), both.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  both.erase(std::unique(both.begin(), both.end()), both.end());
  return both;
}

ServerProcesses server_processes(const Server& server, const UnitGroups& groups) {
  ServerProcesses found;
  if (!server.record) return found;
  // The processes of the name's unit: those of its exact control group.
  std::vector<pid_t> in_unit;
  if (server.usable_name) {
    if (const auto group = groups.find(server.unit()); group != groups.end()) {
      in_unit = find_control_group_processes(group->second);
    }
  }
  if (server.systemd()) {
    found.server = std::move(in_unit);
    std::optional<Launch> launch = live_launch(RUN_DIR, server.name);
    // A recorded launch whose process sits in a template unit belongs to systemd, so it is not
    // reported as a leftover.
    if (launch && !in_template_unit(launch->pid)) {
      found.leftover.push_back(launch->pid);
      found.launch = std::move(launch);
    }
    return found;
  }
  if (!server.runs) return found;
  const DirectCommand& command = *server.runs;
  found.server = find_server_processes(direct_stop_pattern(command), command.executable);
  // The pattern can also match servers that systemd runs with the same paths; they are dropped
  // here so that they do not count as direct ones.
  std::erase_if(found.server, in_template_unit);
  // The server launched under this name before it was registered again with
  // other paths, or as another user: its command line does not find it.
  if (std::optional<Launch> launch = live_launch(RUN_DIR, server.name)) {
    // Has to be read before add_sorted puts the pid into the list, or it would be true for every
    // launch. With {120, 340} found and a recorded launch 200, it is false and the list becomes
    // {120, 200, 340}.
    found.launch_matched = std::find(found.server.begin(), found.server.end(), launch->pid) != found.server.end();
    add_sorted(found.server, launch->pid);
    found.launch = std::move(launch);
  }
  found.leftover = std::move(in_unit);
  return found;
}

std::map<std::string, std::vector<std::string>> same_command_lines(const std::vector<Server>& servers) {
  // The arguments joined by NUL, which no argument holds, name a command line.
  std::map<std::string, std::vector<std::string>> by_command_line;
  for (const Server& server : servers) {
    if (!server.runs) continue;
    const DirectCommand& command = *server.runs;
    by_command_line[command.executable + '\0' + command.cfg + '\0' + command.entry].push_back(server.name);
  }
  std::map<std::string, std::vector<std::string>> others;
  for (const auto& [command_line, names] : by_command_line) {
    // A command line with a single name has no others, so that name gets no key in the result.
    // Three names a, b and c on one line give a the list {b, c}.
    if (names.size() < 2) continue;
    for (const std::string& name : names) {
      for (const std::string& other : names)
        if (other != name) others[name].push_back(other);
    }
  }
  return others;
}

std::vector<std::string> same_command_as(const Registry& registry, const Server& server) {
  std::vector<std::string> others;
  if (!server.runs) return others;
  for (const auto& member : registry) {
    if (member.key() == server.name) continue;
    const Server other = resolve_server(std::string(member.key()), member.value());
    // server.runs is known to hold a value here, so a registration that runs nothing compares
    // unequal and is left out.
    if (other.runs == server.runs) others.push_back(other.name);
  }
  return others;
}

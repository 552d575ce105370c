// status --all: one line for every registered server, built from the
// registry: its mode, state, boot-time start, processes and ports.

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/lifecycle.hpp"
#include "commands/server.hpp"
#include "commands/metrics.hpp"
#include "commands/ports.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// What systemd is asked about every systemd-managed server's unit.
const std::vector<std::string> OVERVIEW_KEYS = {"ActiveState", "SubState", "MainPID",
                                                "UnitFileState", "NRestarts", "ControlGroup"};

// A server's state, as the overview tells it.
enum class State { running, stopped, starting, auto_restart, stopping, failed, unusable_name, broken, unknown };

struct StateText {
  const char* text;  // the table's word
  const char* json;  // the JSON value
};

StateText state_text(State state) {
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

struct Row {
  std::string name;
  Mode mode = Mode::not_a_record;
  State state = State::unknown;
  std::optional<bool> enabled;  // systemd: enabled at boot
  std::vector<pid_t> pids;      // everything that runs under the name
  CfgPorts ports;              // what the cfg asks for
  std::vector<PortState> port_states;
  std::optional<long long> restarts;    // systemd's automatic restarts of the unit
  std::optional<long long> start_time;  // of the earliest of `pids`, seconds since the epoch
  HeldView held;               // what those processes hold
  std::optional<pid_t> left_launch;  // systemd: a direct server an earlier registration left
  LeftoverUnit left_unit;      // direct: the unit an earlier registration may have left
  bool left_unit_runs = false; // processes are in that unit
};

State systemd_state(const UnitProperties& unit) {
  if (unit_running(unit)) return State::running;
  const std::string active = unit_property(unit, "ActiveState");
  if (active == "inactive") return State::stopped;
  if (active == "failed") return State::failed;
  if (active == "deactivating") return State::stopping;
  if (active == "activating") {
    return unit_property(unit, "SubState") == "auto-restart" ? State::auto_restart : State::starting;
  }
  return State::unknown;
}

std::vector<Row> read_rows(const std::vector<Server>& servers, bool& systemd_unknown) {
  std::vector<Row> rows;
  std::vector<std::string> units;
  std::vector<size_t> unit_rows;
  std::vector<std::string> left_units;
  std::vector<size_t> left_unit_rows;
  for (const Server& server : servers) {
    Row row;
    row.name = server.name;
    row.mode = server.mode;
    if (!server.complete()) {
      row.state = State::broken;
      rows.push_back(std::move(row));
      continue;
    }
    row.ports = read_cfg_ports(server);
    if (server.systemd()) {
      if (!server.usable_name) {
        row.state = State::unusable_name;
      } else {
        units.push_back(server.unit());
        unit_rows.push_back(rows.size());
      }
    } else {
      if (server.usable_name) {
        row.left_unit.unit = server.unit();
        left_units.push_back(row.left_unit.unit);
        left_unit_rows.push_back(rows.size());
      }
    }
    rows.push_back(std::move(row));
  }
  // One systemctl call for every unit: the systemd-managed servers' first,
  // then those that earlier registrations of direct names may have left.
  const size_t managed = units.size();
  units.insert(units.end(), left_units.begin(), left_units.end());
  const UnitsShow show = show_units(units, OVERVIEW_KEYS);
  systemd_unknown = managed > 0 && show.result.status != 0;
  UnitGroups groups;
  if (show.result.status == 0) {
    for (size_t i = 0; i < units.size(); ++i) groups[units[i]] = unit_property(show.units[i], "ControlGroup");
  }
  // What runs under each name: the unit's exact control group, the direct
  // server's processes, and what a mode switch left.
  for (size_t i = 0; i < servers.size(); ++i) {
    Row& row = rows[i];
    if (row.state == State::broken) continue;
    const ServerProcesses procs = server_processes(servers[i], groups);
    row.pids = procs.all();
    if (row.mode == Mode::systemd) {
      if (!procs.leftover.empty()) row.left_launch = procs.leftover.front();
    } else {
      row.state = procs.server.empty() ? State::stopped : State::running;
      row.left_unit_runs = !procs.leftover.empty();
    }
  }
  if (!systemd_unknown) {
    for (size_t i = 0; i < unit_rows.size(); ++i) {
      Row& row = rows[unit_rows[i]];
      const UnitProperties& unit = show.units[i];
      row.state = systemd_state(unit);
      row.enabled = unit_enabled(unit);
      row.restarts = unit_number(unit, "NRestarts");
      // The main process is in the unit's control group, unless it ended
      // meanwhile; it is shown all the same, as systemd names it.
      if (const std::optional<long long> main_pid = unit_number(unit, "MainPID"); main_pid && *main_pid > 0) {
        const pid_t pid = static_cast<pid_t>(*main_pid);
        if (std::find(row.pids.begin(), row.pids.end(), pid) == row.pids.end()) {
          row.pids.push_back(pid);
          std::sort(row.pids.begin(), row.pids.end());
        }
      }
    }
  }
  for (size_t i = 0; i < left_unit_rows.size(); ++i) {
    Row& row = rows[left_unit_rows[i]];
    row.left_unit.use = unit_use_of({show.result, show.result.status != 0 ? UnitProperties() : show.units[managed + i]});
    // The unit left by an earlier systemd registration starts at boot.
    if (row.left_unit.left()) row.enabled = row.left_unit.use.enabled;
  }
  std::vector<std::vector<PortSetting>> settings;
  std::vector<std::vector<pid_t>> pids;
  std::vector<bool> known;
  ProcessNames names;
  for (Row& row : rows) {
    for (const pid_t pid : row.pids) {
      if (const std::optional<ProcessDetails> details = process_details(pid)) {
        if (!row.start_time || details->start_time < *row.start_time) row.start_time = details->start_time;
      }
    }
    known.push_back(ports_known(row.ports) && row.state != State::broken && row.state != State::unusable_name);
    settings.push_back(known.back() ? row.ports.ports.settings : std::vector<PortSetting>{});
    pids.push_back(row.pids);
    for (const pid_t pid : row.pids) names.emplace(pid, row.name);
  }
  std::vector<std::vector<PortState>> states = port_states(settings, pids, names);
  std::vector<HeldView> held = held_views(pids, states, known);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].port_states = std::move(states[i]);
    rows[i].held = std::move(held[i]);
  }
  return rows;
}

std::string pids_text(const std::vector<pid_t>& pids) {
  if (pids.empty()) return "-";
  std::string text;
  for (const pid_t pid : pids) {
    if (!text.empty()) text += ',';
    text += std::to_string(pid);
  }
  return text;
}

// The ports of the cfg and who holds them, then those that the server holds
// and its cfg does not name.
std::string ports_text(const Row& row) {
  std::string text;
  const auto add = [&text](const std::string& cell) { text += (text.empty() ? "" : ", ") + cell; };
  const bool no_cfg = row.state == State::broken || row.state == State::unusable_name;
  if (!no_cfg && ports_known(row.ports)) {
    for (const PortState& state : row.port_states) add(port_cell(state));
  }
  if (row.held.known) {
    for (const auto& held_port : row.held.held.ports) {
      if (names_port(row.port_states, held_port)) continue;
      add(std::string(protocol_name(held_port.first)) + " " + std::to_string(held_port.second) + " 待受");
    }
    if (!row.held.held.error.empty()) add("不明");
  }
  if (!text.empty()) return text;
  return no_cfg || ports_known(row.ports) ? "-" : "不明";
}

std::string pad(const std::string& text, size_t width) {
  const size_t shown = display_width(text);
  return text + std::string(shown < width ? width - shown : 0, ' ');
}

void print_table(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells = {{"名前", "モード", "状態", "自動起動", "PID", "ポート"}};
  for (const Row& row : rows) {
    const std::string enabled = row.enabled ? (*row.enabled ? "有効" : "無効") : "-";
    cells.push_back({escape_control(row.name), mode_words(row.mode).text, state_text(row.state).text, enabled,
                     pids_text(row.pids), ports_text(row)});
  }
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], display_width(line[i]));
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i + 1 < line.size(); ++i) text += pad(line[i], widths[i]) + "  ";
    say(text + line.back());
  }
}

boost::json::value leftover_json(const Row& row) {
  if (row.left_launch) return boost::json::object{{"kind", "direct"}, {"pid", *row.left_launch}};
  if (row.left_unit.left() || row.left_unit_runs) {
    return boost::json::object{{"kind", "systemd"},
                               {"unit", row.left_unit.unit},
                               {"active_state", row.left_unit.use.active_state},
                               {"enabled", row.left_unit.use.enabled}};
  }
  return nullptr;
}

boost::json::value row_json(const Row& row) {
  boost::json::array pids;
  for (const pid_t pid : row.pids) pids.push_back(pid);
  boost::json::value ports = nullptr;
  if (ports_known(row.ports) && row.state != State::broken && row.state != State::unusable_name) {
    boost::json::array list;
    for (const PortState& state : row.port_states) list.push_back(port_json(state));
    ports = std::move(list);
  }
  return boost::json::object{
      {"name", row.name},
      {"mode", mode_words(row.mode).json},
      {"state", state_text(row.state).json},
      {"enabled", row.enabled ? boost::json::value(*row.enabled) : boost::json::value(nullptr)},
      {"pids", std::move(pids)},
      {"ports", std::move(ports)},
      {"held_ports", held_ports_json(row.held, row.port_states)},
      {"cfg_differs", row.held.cfg_differs},
      {"leftover", leftover_json(row)}};
}

// The lines under the table for what the table can't say in a cell.
void say_notes(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const std::string name = "'" + escape_control(row.name) + "'";
    if (row.left_launch) {
      say("⚠️ " + name + ": 以前の手動登録で起動したサーバー (PID " + std::to_string(*row.left_launch) + ") が稼働中です。" +
          PROGRAM + " stop " + name + " で停止します。");
    }
    if (row.left_unit.left() || row.left_unit_runs) {
      const UnitUse& use = row.left_unit.use;
      say("⚠️ " + name + ": 以前の systemd 登録のユニット " + unit_instance_name(row.name) + " が残っています (" +
          (use.active_state.empty() ? "不明" : use.active_state) + "、ブート時の自動起動 " + (use.enabled ? "有効" : "無効") +
          ")。" + PROGRAM + " stop " + name + " で停止し、自動起動を無効にします。");
    }
    if (row.held.cfg_differs) {
      say("⚠️ " + name + ": " + *row.ports.path + " のポートは稼働中のサーバーが使っているものと異なります。再起動すると反映されます。");
    }
  }
}

// The row as the metrics tell it. What is not known is left out, and counts
// as a scrape error when it should have been read: the state, the cfg in
// use, the kernel's view of a port.
ServerMetrics row_metrics(const Row& row) {
  ServerMetrics metrics;
  metrics.name = row.name;
  metrics.mode = mode_words(row.mode).json;
  metrics.state = state_text(row.state).json;
  metrics.cfg = row.ports.path.value_or("");
  metrics.enabled = row.enabled;
  metrics.restarts = row.restarts;
  const bool known = row.state != State::unknown && row.state != State::broken;
  if (known) metrics.up = row.state == State::running;
  if (metrics.up == true) metrics.start_time = row.start_time;
  metrics.scrape_error = !known;
  if (row.state == State::broken || row.state == State::unusable_name) return metrics;
  if (row.ports.path && !ports_known(row.ports)) metrics.scrape_error = true;
  for (const PortState& state : row.port_states) {
    ServerMetrics::Port port{std::string(protocol_name(state.protocol)), state.port, std::nullopt};
    if (state.error.empty() && state.held_by != HeldBy::unknown) port.listening = state.held_by == HeldBy::server;
    else metrics.scrape_error = true;
    // TCP_PORT and HTTP_PORT may name the same port: one sample for it.
    bool seen = false;
    for (const ServerMetrics::Port& other : metrics.ports)
      seen = seen || (other.protocol == port.protocol && other.port == port.port);
    if (!seen) metrics.ports.push_back(std::move(port));
  }
  return metrics;
}

// Puts the metrics in place for node_exporter's textfile collector, which
// must never read a file half-written. Nothing is said when they were
// written: a timer does this every half minute.
int write_metrics(const std::string& path, const std::string& text) {
  switch (write_in_private_directory(path, text)) {
    case PrivateWrite::written: return 0;
    case PrivateWrite::missing:
      say("⚠️ " + escape_control(path) + " のディレクトリがないため、メトリクスを書き込みませんでした。");
      return 0;
    case PrivateWrite::not_a_directory:
      say("❌ " + escape_control(path) + " のディレクトリがディレクトリではない (シンボリックリンクなど) ため、"
          "メトリクスを書き込みません。");
      return 1;
    case PrivateWrite::shared:
      say("❌ " + escape_control(path) + " のディレクトリは root と実行ユーザー以外も変更できるため、"
          "メトリクスを書き込みません。");
      return 1;
  }
  return 1;
}

}  // namespace

int status_overview(OverviewForm form, const std::optional<std::string>& output) {
  const Registry registry = load_config();
  bool systemd_unknown = false;
  const std::vector<Row> rows = read_rows(resolve_servers(registry), systemd_unknown);
  if (form == OverviewForm::prometheus) {
    std::vector<ServerMetrics> servers;
    for (const Row& row : rows) servers.push_back(row_metrics(row));
    const std::string text = prometheus_text(servers);
    if (!output) {
      write_text(text);
      return 0;
    }
    return write_metrics(*output, text);
  }
  if (form == OverviewForm::json) {
    boost::json::array servers;
    for (const Row& row : rows) servers.push_back(row_json(row));
    print_json(boost::json::object{{"servers", std::move(servers)}});
    return 0;
  }
  if (rows.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  print_table(rows);
  say_notes(rows);
  if (systemd_unknown) say("⚠️ systemctl show に失敗したため、systemd 管理サーバーの状態は不明です。");
  return 0;
}

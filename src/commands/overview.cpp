// status --all: one line for every registered server, built from the
// registry: its mode, state, boot-time start, processes and ports.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/lifecycle.hpp"
#include "commands/metrics.hpp"
#include "commands/ports.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "utf8.hpp"

namespace {

// What systemd is asked about every systemd-managed server's unit.
const std::vector<std::string> OVERVIEW_KEYS = {"ActiveState", "SubState", "MainPID", "UnitFileState", "NRestarts"};

enum class Mode { systemd, direct, unknown };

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
  Mode mode = Mode::unknown;
  State state = State::unknown;
  std::optional<bool> enabled;  // systemd: enabled at boot
  std::vector<pid_t> pids;
  CfgPorts ports;              // what the cfg asks for
  std::vector<PortState> port_states;
  std::optional<long long> restarts;    // systemd's automatic restarts of the unit
  std::optional<long long> start_time;  // of the earliest of `pids`, seconds since the epoch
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

// Whether the record has everything a command needs to act on it.
bool is_complete(const boost::json::value& value) {
  return value.is_object() && has_direct_command(value.get_object());
}

std::vector<Row> read_rows(const Registry& registry, bool& systemd_unknown) {
  std::vector<Row> rows;
  std::vector<std::string> units;
  std::vector<size_t> unit_rows;
  for (const auto& member : registry) {
    Row row;
    row.name = std::string(member.key());
    if (!is_complete(member.value())) {
      row.state = State::broken;
      if (member.value().is_object()) {
        row.mode = is_systemd_managed(member.value().get_object()) ? Mode::systemd : Mode::direct;
      }
      rows.push_back(std::move(row));
      continue;
    }
    const ServerRecord& record = member.value().get_object();
    row.ports = read_cfg_ports(row.name, record);
    if (is_systemd_managed(record)) {
      row.mode = Mode::systemd;
      if (!is_usable_instance_name(row.name)) {
        row.state = State::unusable_name;
      } else {
        units.push_back(unit_instance_name(row.name));
        unit_rows.push_back(rows.size());
      }
    } else {
      row.mode = Mode::direct;
      row.pids = server_processes(row.name, direct_command(record));
      row.state = row.pids.empty() ? State::stopped : State::running;
    }
    rows.push_back(std::move(row));
  }
  const UnitsShow show = show_units(units, OVERVIEW_KEYS);
  systemd_unknown = !units.empty() && show.result.status != 0;
  if (!systemd_unknown) {
    for (size_t i = 0; i < unit_rows.size(); ++i) {
      Row& row = rows[unit_rows[i]];
      const UnitProperties& unit = show.units[i];
      row.state = systemd_state(unit);
      row.enabled = unit_enabled(unit);
      row.restarts = unit_number(unit, "NRestarts");
      if (const std::optional<long long> main_pid = unit_number(unit, "MainPID"); main_pid && *main_pid > 0) {
        row.pids.push_back(static_cast<pid_t>(*main_pid));
      }
    }
  }
  std::vector<std::vector<PortSetting>> settings;
  std::vector<std::vector<pid_t>> pids;
  for (Row& row : rows) {
    for (const pid_t pid : row.pids) {
      if (const std::optional<ProcessDetails> details = process_details(pid)) {
        if (!row.start_time || details->start_time < *row.start_time) row.start_time = details->start_time;
      }
    }
    settings.push_back(ports_known(row.ports) ? row.ports.ports.settings : std::vector<PortSetting>{});
    pids.push_back(row.pids);
  }
  std::vector<std::vector<PortState>> states = port_states(settings, pids);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].port_states = std::move(states[i]);
  return rows;
}

std::string mode_text(Mode mode) {
  switch (mode) {
    case Mode::systemd: return "systemd";
    case Mode::direct: return "手動";
    case Mode::unknown: return "-";
  }
  return "-";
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

std::string ports_text(const Row& row) {
  if (row.state == State::broken || row.state == State::unusable_name) return "-";
  if (!ports_known(row.ports)) return "不明";
  std::string text;
  for (const PortState& state : row.port_states) text += (text.empty() ? "" : ", ") + port_cell(state);
  return text.empty() ? "-" : text;
}

std::string pad(const std::string& text, size_t width) {
  const size_t shown = display_width(text);
  return text + std::string(shown < width ? width - shown : 0, ' ');
}

void print_table(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells = {{"名前", "モード", "状態", "自動起動", "PID", "ポート"}};
  for (const Row& row : rows) {
    const std::string enabled = row.enabled ? (*row.enabled ? "有効" : "無効") : "-";
    cells.push_back({escape_control(row.name), mode_text(row.mode), state_text(row.state).text, enabled,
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

const char* mode_json(Mode mode) {
  return mode == Mode::systemd ? "systemd" : mode == Mode::direct ? "direct" : "unknown";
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
      {"mode", mode_json(row.mode)},
      {"state", state_text(row.state).json},
      {"enabled", row.enabled ? boost::json::value(*row.enabled) : boost::json::value(nullptr)},
      {"pids", std::move(pids)},
      {"ports", std::move(ports)}};
}

// The row as the metrics tell it. What is not known is left out, and counts
// as a scrape error when it should have been read: the state, the cfg in
// use, the kernel's view of a port.
ServerMetrics row_metrics(const Row& row) {
  ServerMetrics metrics;
  metrics.name = row.name;
  metrics.mode = mode_json(row.mode);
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
  const std::vector<Row> rows = read_rows(registry, systemd_unknown);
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
  if (systemd_unknown) say("⚠️ systemctl show に失敗したため、systemd 管理サーバーの状態は不明です。");
  return 0;
}

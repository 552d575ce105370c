// status --all: one line for every registered server, as the fleet's
// observation has it: its mode, state, boot-time start, processes and ports;
// or the same as JSON, or as metrics.

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/fleet.hpp"
#include "commands/schedule.hpp"
#include "commands/server.hpp"
#include "commands/metrics.hpp"
#include "commands/ports.hpp"
#include "console.hpp"
#include "control/host.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// What systemd is asked about every systemd-managed server's unit.
const std::vector<std::string> OVERVIEW_KEYS = {"ActiveState", "SubState", "MainPID", "UnitFileState",
                                                "NRestarts", "ControlGroup", "Result"};

// Whether systemd starts what runs under the name at boot: a systemd
// server's unit, or the unit an earlier systemd registration of a direct
// name left; nothing to say otherwise.
std::optional<bool> boot_start(const Observed& seen) {
  if (seen.unit) return unit_enabled(*seen.unit);
  if (seen.leftover.kind == Leftover::Kind::systemd && (seen.leftover.use.enabled || seen.leftover.use.active)) {
    return seen.leftover.use.enabled;
  }
  return std::nullopt;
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
std::string ports_text(const Observed& seen) {
  std::string text;
  const auto add = [&text](const std::string& cell) { text += (text.empty() ? "" : ", ") + cell; };
  if (seen.ports_known) {
    for (const PortState& state : seen.ports) add(port_cell(state));
  }
  if (seen.held.known) {
    for (const auto& held_port : seen.held.held.ports) {
      if (names_port(seen.ports, held_port)) continue;
      add(std::string(protocol_name(held_port.first)) + " " + std::to_string(held_port.second) + " 待受");
    }
    if (!seen.held.held.error.empty() || seen.held.held.hidden) add("不明");
  }
  if (!text.empty()) return text;
  const bool no_cfg = seen.state == State::broken || seen.state == State::unusable_name;
  return no_cfg || seen.ports_known ? "-" : "不明";
}

// The state as the table tells it: systemd's result with a unit it gave up on.
std::string state_cell(const Observed& seen) {
  const std::string state = state_words(seen.state).text;
  if (!seen.failure || seen.failure->result.empty()) return state;
  return state + " (" + escape_control(seen.failure->result) + ")";
}

// The schedules' actions, each marked when its timer does not run.
std::string schedules_text(const Observed& seen) {
  std::string text;
  for (const Schedule& schedule : seen.schedules) {
    text += (text.empty() ? "" : ", ") + std::string(action_word(schedule.action)) +
            (schedule.active ? "" : " (" + timer_state_text(schedule) + ")");
  }
  return text.empty() ? "-" : text;
}

void print_table(const Fleet& fleet) {
  // The schedules' column only where a server has one.
  const bool scheduled = std::any_of(fleet.observed.begin(), fleet.observed.end(),
                                     [](const Observed& seen) { return !seen.schedules.empty(); });
  std::vector<std::vector<std::string>> cells = {{"名前", "モード", "状態", "自動起動", "PID", "ポート"}};
  if (scheduled) cells.front().push_back("予定");
  for (const Observed& seen : fleet.observed) {
    const std::optional<bool> enabled = boot_start(seen);
    cells.push_back({escape_control(seen.server->name), mode_words(seen.server->mode).text, state_cell(seen),
                     enabled ? (*enabled ? "有効" : "無効") : "-", pids_text(seen.pids), ports_text(seen)});
    if (scheduled) cells.back().push_back(schedules_text(seen));
  }
  say_table(cells);
}

boost::json::value row_json(const Observed& seen) {
  const std::optional<bool> enabled = boot_start(seen);
  return boost::json::object{
      {"name", seen.server->name},
      {"mode", mode_words(seen.server->mode).json},
      {"state", state_words(seen.state).json},
      {"enabled", enabled ? boost::json::value(*enabled) : boost::json::value(nullptr)},
      {"pids", pids_json(seen.pids)},
      {"ports", ports_json(seen)},
      {"held_ports", held_ports_json(seen.held, seen.ports)},
      {"result", seen.failure && !seen.failure->result.empty() ? boost::json::value(seen.failure->result)
                                                               : boost::json::value(nullptr)},
      {"cfg_differs", seen.held.cfg_differs},
      {"leftover", leftover_json(seen.leftover)},
      {"schedules", schedules_json(seen)}};
}

// The lines under the table for what the table can't say in a cell.
void say_notes(const Fleet& fleet) {
  for (const Observed& seen : fleet.observed) {
    const std::string name = "'" + escape_control(seen.server->name) + "'";
    const Leftover& left = seen.leftover;
    if (left.kind == Leftover::Kind::direct) {
      say("⚠️ " + name + ": 以前の手動登録で起動したサーバー (PID " + std::to_string(left.pids.front()) + ") が稼働中です。" +
          PROGRAM + " stop " + name + " で停止します。");
    }
    if (left.kind == Leftover::Kind::systemd) {
      const UnitUse& use = left.use;
      say("⚠️ " + name + ": 以前の systemd 登録のユニット " + left.unit + " が残っています (" +
          (use.active_state.empty() ? "不明" : use.active_state) + "、ブート時の自動起動 " + (use.enabled ? "有効" : "無効") +
          ")。" + PROGRAM + " stop " + name + " で停止し、自動起動を無効にします。");
    }
    if (seen.held.cfg_differs) {
      if (const std::optional<std::string> taken = port_taken_text(seen.ports, false)) {
        say("⚠️ " + name + ": " + *seen.cfg.path + " のポートは稼働中のサーバーが使っているものと異なりますが、ポート " +
            *taken + "。再起動しても起動できません。");
      } else {
        say("⚠️ " + name + ": " + *seen.cfg.path + " のポートは稼働中のサーバーが使っているものと異なります。再起動すると反映されます。");
      }
    }
    if (seen.failure) {
      say("⚠️ " + name + ": systemd は起動をあきらめました。原因を直してから " + PROGRAM + " start " + name +
          " で起動し直せます。");
    }
    for (const Schedule& schedule : seen.schedules) {
      if (schedule.active || !schedule.known) continue;
      say("⚠️ " + name + ": 予定 " + action_word(schedule.action) + " のタイマー " + schedule.timer + " が動いていません (" +
          timer_state_text(schedule) + ")。");
    }
  }
}

// The server as the metrics tell it. What is not known is left out, and
// counts as a scrape error when it should have been read: the state, the
// cfg in use, the kernel's view of a port.
ServerMetrics server_metrics(const Observed& seen) {
  ServerMetrics metrics;
  metrics.name = seen.server->name;
  metrics.mode = mode_words(seen.server->mode).json;
  metrics.state = state_words(seen.state).json;
  metrics.cfg = seen.cfg.path.value_or("");
  metrics.enabled = boot_start(seen);
  if (seen.unit) metrics.restarts = unit_number(*seen.unit, "NRestarts");
  const bool known = seen.state != State::unknown && seen.state != State::broken;
  if (known) metrics.up = seen.state == State::running;
  if (metrics.up == true) metrics.start_time = seen.start_time;
  metrics.scrape_error = !known;
  if (seen.unit) metrics.failed_result = seen.failure ? seen.failure->result : std::string();
  for (const Schedule& schedule : seen.schedules) {
    metrics.schedules.push_back({action_word(schedule.action), schedule.known ? std::optional<bool>(schedule.active)
                                                                             : std::nullopt,
                                 schedule.next_run});
    if (!schedule.known) metrics.scrape_error = true;
  }
  if (seen.state == State::broken || seen.state == State::unusable_name) return metrics;
  if (seen.cfg.path && !seen.ports_known) metrics.scrape_error = true;
  for (const PortState& state : seen.ports) {
    ServerMetrics::Port port{std::string(protocol_name(state.protocol)), state.port, std::nullopt};
    if (state.error.empty() && state.held_by != HeldBy::unknown) port.listening = state.held_by == HeldBy::server;
    else metrics.scrape_error = true;
    // TCP_PORT and HTTP_PORT may name the same port: one sample for it.
    bool seen_port = false;
    for (const ServerMetrics::Port& other : metrics.ports)
      seen_port = seen_port || (other.protocol == port.protocol && other.port == port.port);
    if (!seen_port) metrics.ports.push_back(std::move(port));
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
  std::vector<Server> servers = resolve_servers(registry);
  const std::vector<ScheduleFile> schedules = schedule_files();
  const Host host(fleet_units(servers, OVERVIEW_KEYS, Leftovers::asked, schedules));
  const Fleet fleet = observe(std::move(servers), host, Gather::everything, schedules);
  if (form == OverviewForm::prometheus) {
    std::vector<ServerMetrics> metrics;
    for (const Observed& seen : fleet.observed) metrics.push_back(server_metrics(seen));
    const std::string text = prometheus_text(metrics);
    if (!output) {
      write_text(text);
      return 0;
    }
    return write_metrics(*output, text);
  }
  if (form == OverviewForm::json) {
    boost::json::array list;
    for (const Observed& seen : fleet.observed) list.push_back(row_json(seen));
    print_json(boost::json::object{{"servers", std::move(list)}});
    return 0;
  }
  if (fleet.observed.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  print_table(fleet);
  say_notes(fleet);
  if (fleet.systemd_unknown) say("⚠️ systemctl show に失敗したため、systemd 管理サーバーの状態は不明です。");
  if (fleet.systemd_absent) say("⚠️ " + systemd_absent_text() + "systemd 管理サーバーの状態は不明です。");
  const bool hidden = std::any_of(fleet.observed.begin(), fleet.observed.end(), [](const Observed& seen) {
    return seen.held.held.hidden ||
           std::any_of(seen.ports.begin(), seen.ports.end(), [](const PortState& state) { return state.hidden; });
  });
  if (hidden) say("⚠️ 一部のポートは不明です (" + std::string(HIDDEN_HOLDERS) + ")。root で実行すると分かります。");
  return 0;
}

#include <time.h>

#include <algorithm>
#include <chrono>

#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/ports.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// The two fixed lines that list the running servers; no data goes into them.
const std::string SYSTEMD_STATUS_LINE = "systemctl list-units --type=service | grep " + UNIT_PREFIX;
const std::string DIRECT_STATUS_LINE = "ps aux | grep acServer | grep -v grep";

// Exit statuses of `status NAME`, as init scripts and `systemctl is-active`
// give them.
constexpr int RUNNING = 0;
constexpr int NOT_RUNNING = 3;
constexpr int NOT_REGISTERED = 4;

// What systemd is asked about a server's unit.
const std::vector<std::string> UNIT_KEYS = {"ActiveState", "SubState", "MainPID", "StateChangeTimestamp",
                                            "StateChangeTimestampMonotonic", "NRestarts", "ExecMainCode",
                                            "ExecMainStatus", "Result", "UnitFileState", "ControlGroup"};

// A run of the server that ended within SHORT_RUN of its start ended "soon";
// CRASH_LOOP_RUNS such runs in a row, the latest while systemd restarts the
// unit or within CRASH_LOOP_WINDOW of its latest change of state, make a
// crash loop. Runs of minutes killed by hand are no crash loop.
constexpr std::chrono::seconds SHORT_RUN{10};
constexpr int CRASH_LOOP_RUNS = 2;
constexpr std::chrono::seconds CRASH_LOOP_WINDOW{60};

int all_servers() {
  say("==== systemd サーバー ====");
  report_if_not_started(run_shell(SYSTEMD_STATUS_LINE));
  say("\n==== 手動サーバー ====");
  report_if_not_started(run_shell(DIRECT_STATUS_LINE));
  return 0;
}

// When a process started, as status shows it.
std::string start_time_text(long long start_time) {
  const time_t when = static_cast<time_t>(start_time);
  return local_time_text(when).value_or(std::to_string(start_time));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The "YYYY-MM-DD HH:MM:SS" part of a timestamp as systemctl shows it (in
// local time, between a weekday and a zone name), or the whole text when it
// has no such part.
std::string timestamp_text(const std::string& shown) {
  constexpr std::string_view SHAPE = "0000-00-00 00:00:00";
  for (size_t start = 0; start + SHAPE.size() <= shown.size(); ++start) {
    bool fits = true;
    for (size_t i = 0; fits && i < SHAPE.size(); ++i) {
      const char c = shown[start + i];
      fits = SHAPE[i] == '0' ? is_digit(c) : c == SHAPE[i];
    }
    if (fits) return shown.substr(start, SHAPE.size());
  }
  return shown;
}

// How long ago systemd's monotonic timestamp (microseconds of
// CLOCK_MONOTONIC) was; nothing when it is unknown or not in the past.
std::optional<std::chrono::microseconds> time_since(std::optional<long long> monotonic_usec) {
  timespec now{};
  if (!monotonic_usec || *monotonic_usec <= 0 || clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
  const long long now_usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  if (now_usec < *monotonic_usec) return std::nullopt;
  return std::chrono::microseconds(now_usec - *monotonic_usec);
}

// Whether systemd has had the unit's server end since it last came up by
// hand: then `systemctl show` may no longer say how it ended.
bool has_ended_since(const UnitProperties& unit) {
  const std::optional<long long> restarts = unit_number(unit, "NRestarts");
  const std::string result = unit_property(unit, "Result");
  return (restarts && *restarts > 0) || (!result.empty() && result != "success") ||
         unit_property(unit, "ActiveState") == "failed" || unit_property(unit, "SubState") == "auto-restart";
}

// How many runs in a row ended soon after starting, while they still go on;
// 0 when that is not a crash loop (or the journal does not tell).
int crash_loop_runs(const UnitProperties& unit, const std::optional<UnitHistory>& history) {
  if (!history || history->result.status != 0) return 0;
  const int runs = short_runs_in_a_row(*history, SHORT_RUN);
  if (runs < CRASH_LOOP_RUNS || unit_property(unit, "ActiveState") == "inactive") return 0;
  if (unit_property(unit, "SubState") == "auto-restart") return runs;
  const std::optional<std::chrono::microseconds> in_state =
      time_since(unit_number(unit, "StateChangeTimestampMonotonic"));
  return in_state && *in_state < CRASH_LOOP_WINDOW ? runs : 0;
}

// How the unit's server last ended: as systemctl show has it, else the
// journal's latest failure of it, else nothing or unknown.
struct LastExit {
  enum class Source { none, systemd, journal, unknown };
  Source source = Source::none;
  ProcessEnd end;
  std::string result;               // systemd's Result=, from show
  std::optional<long long> when_usec;  // from the journal
};

LastExit last_exit(const UnitProperties& unit, const std::optional<UnitHistory>& history) {
  LastExit last;
  if (const std::optional<ProcessEnd> end = main_process_end(unit)) {
    last.source = LastExit::Source::systemd;
    last.end = *end;
    last.result = unit_property(unit, "Result");
    return last;
  }
  if (!history) return last;
  if (history->result.status != 0 || history->runs.empty()) {
    last.source = LastExit::Source::unknown;
    return last;
  }
  last.source = LastExit::Source::journal;
  last.end = history->runs.back().end;
  last.when_usec = history->runs.back().ended_usec;
  return last;
}

std::string journal_time_text(long long usec) {
  return local_time_text(static_cast<time_t>(usec / 1000000)).value_or(std::to_string(usec / 1000000));
}

std::string last_exit_text(const LastExit& last) {
  switch (last.source) {
    case LastExit::Source::none: return "なし";
    case LastExit::Source::unknown: return "不明";
    case LastExit::Source::systemd:
      return process_end_text(last.end) + (last.result.empty() ? "" : " (" + last.result + ")");
    case LastExit::Source::journal:
      return process_end_text(last.end) + " (" + journal_time_text(*last.when_usec) + "、ジャーナルより)";
  }
  return "不明";
}

void show_registration(const Server& server) {
  say("==== '" + server.name + "' ====");
  if (!server.systemd() || !server.usable_name) {
    say_settings(*server.record);
    return;
  }
  // What the unit runs, whatever registration stored: the template's paths.
  const DirectCommand& runs = *server.runs;
  say(std::string("    ") + LABEL_CFG + ": " + runs.cfg);
  say(std::string("    ") + LABEL_ENTRY + ": " + runs.entry);
  say(std::string("    ") + LABEL_AC + ": " + runs.executable);
  say("    systemd管理: はい");
}

// The processes with the command line of the direct server that are not
// its own: another user's look-alikes, which status shows for what they are.
std::vector<pid_t> look_alike_processes(const Server& server, const std::vector<pid_t>& own) {
  std::vector<pid_t> found = find_processes(direct_stop_pattern(server.direct_command()));
  std::erase_if(found, [&own](pid_t pid) { return std::find(own.begin(), own.end(), pid) != own.end(); });
  return found;
}

// What status NAME found of one server, for its lines or its JSON.
struct Found {
  bool systemd = false;
  bool usable = true;                      // systemd can take the name
  std::optional<UnitShow> unit;            // systemd: what systemctl show gave
  std::optional<UnitHistory> history;      // systemd: the journal, read when show forgot the last exit
  std::vector<ProcessDetails> processes;   // direct: its running copies
  std::optional<ProcessDetails> left_launch;  // systemd: a direct server an earlier registration left
  LeftoverUnit left_unit;                  // direct: the unit an earlier registration may have left
  std::vector<pid_t> left_unit_pids;       // direct: the processes in that unit
  std::vector<ProcessDetails> look_alikes; // direct: others' processes with its command line
  bool running = false;
  CfgPorts cfg;
  std::vector<PortState> ports;
  HeldView held;                           // what the name's processes hold
};

Found look(const Server& server, const std::vector<Server>& servers) {
  const std::string& name = server.name;
  Found found;
  found.systemd = server.systemd();
  found.usable = !found.systemd || server.usable_name;
  // The control group of the name's unit, as systemd tells it: the server's
  // for a systemd-managed name, what a mode switch left for a direct one.
  UnitGroups groups;
  if (found.systemd) {
    if (found.usable) {
      found.unit = show_unit(server.unit(), UNIT_KEYS);
      if (found.unit->result.status != 0) return found;
      found.running = unit_running(found.unit->properties);
      const UnitProperties& unit = found.unit->properties;
      if (has_ended_since(unit)) found.history = unit_history(server.unit());
      groups[server.unit()] = unit_property(unit, "ControlGroup");
    }
  } else {
    found.left_unit = leftover_unit(name);
    if (!found.left_unit.unit.empty()) groups[found.left_unit.unit] = found.left_unit.use.control_group;
  }
  const ServerProcesses procs = server_processes(server, groups);
  if (found.systemd) {
    if (!procs.leftover.empty()) found.left_launch = process_details(procs.leftover.front());
  } else {
    for (const pid_t pid : procs.server) {
      std::optional<ProcessDetails> details = process_details(pid);
      if (!details) continue;  // ended meanwhile
      found.processes.push_back(std::move(*details));
    }
    for (const pid_t pid : look_alike_processes(server, procs.server)) {
      if (std::optional<ProcessDetails> details = process_details(pid)) found.look_alikes.push_back(std::move(*details));
    }
    found.running = !found.processes.empty();
    found.left_unit_pids = procs.leftover;
  }
  const std::vector<pid_t> own = procs.all();
  found.cfg = read_cfg_ports(server);
  const bool known = ports_known(found.cfg);
  if (known) {
    found.ports = port_states({found.cfg.ports.settings}, {own}, registered_processes(servers, server_unit_groups(servers))).front();
  }
  found.held = held_views({own}, {found.ports}, {known}).front();
  return found;
}

// Why the ports are not known, for `ポート: 不明 (...)`.
std::string ports_unknown_reason(const CfgPorts& cfg) {
  switch (cfg.outcome) {
    case ReadOutcome::missing: return *cfg.path + " がありません";
    case ReadOutcome::not_regular: return *cfg.path + " は通常のファイルではありません";
    case ReadOutcome::too_large: return *cfg.path + " は 1 MiB を超えています";
    case ReadOutcome::error: return *cfg.path + " を読めません: " + std::strerror(cfg.error);
    case ReadOutcome::content: break;
  }
  return *cfg.path + " を解析できません: " + escape_control(cfg.ports.error);
}

void say_ports(const Found& found) {
  // No cfg in use, or none to read (check tells why): nothing to tell.
  if (!found.cfg.path || found.cfg.no_account || found.cfg.outcome == ReadOutcome::missing) return;
  if (!ports_known(found.cfg)) {
    say("    ポート: 不明 (" + ports_unknown_reason(found.cfg) + ")");
    return;
  }
  for (const PortState& port : found.ports) say(port_line(port));
}

// The ports that what runs under the name holds, whatever its cfg says, and
// whether the cfg says otherwise.
void say_held_ports(const std::string& name, const Found& found) {
  if (!found.held.known) return;
  const bool cfg_known = ports_known(found.cfg);
  for (const auto& held_port : found.held.held.ports) {
    if (names_port(found.ports, held_port)) continue;
    say(std::string("    ポート ") + (cfg_known ? "(cfg にない) " : "") + std::string(protocol_name(held_port.first)) +
        " " + std::to_string(held_port.second) + ": 待ち受け中 (このサーバー)");
  }
  if (!found.held.held.error.empty()) say("    サーバーが使用中のポート: 不明 (" + found.held.held.error + ")");
  if (found.held.cfg_differs) {
    say("⚠️ " + *found.cfg.path + " のポートは稼働中のサーバーが使っているものと異なります。再起動すると反映されます (" +
        PROGRAM + " restart '" + name + "')。");
  }
}

std::string process_text(const ProcessDetails& details) {
  return "PID " + std::to_string(details.pid) + "  ユーザー: " + escape_control(details.user) +
         "  開始時刻: " + start_time_text(details.start_time);
}

int verdict(const std::string& name, bool running) {
  say(running ? "✅ '" + name + "' は稼働中です。" : "⚠️ '" + name + "' は稼働していません。");
  return running ? RUNNING : NOT_RUNNING;
}

int systemd_lines(const std::string& name, const Found& found) {
  if (!found.usable) {
    say("⚠️ " + unusable_name_text(name));
    return NOT_RUNNING;
  }
  if (found.unit->result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(found.unit->result));
    return 1;
  }
  const UnitProperties& unit = found.unit->properties;
  const std::string active = unit_property(unit, "ActiveState");
  const std::string sub = unit_property(unit, "SubState");
  say("    状態: " + active + (sub.empty() ? "" : " (" + sub + ")"));
  const std::string main_pid = unit_property(unit, "MainPID");
  say("    メインPID: " + (main_pid.empty() || main_pid == "0" ? "なし" : main_pid));
  const std::string since = unit_property(unit, "StateChangeTimestamp");
  say("    この状態になった時刻: " + (since.empty() ? "なし" : timestamp_text(since)));
  const std::string restarts = unit_property(unit, "NRestarts");
  say("    systemd による自動再起動の回数: " + (restarts.empty() ? "不明" : restarts));
  say("    最後の終了: " + last_exit_text(last_exit(unit, found.history)));
  const std::string file_state = unit_property(unit, "UnitFileState");
  say("    ブート時の自動起動: " + std::string(unit_enabled(unit) ? "有効" : "無効") +
      (file_state.empty() ? "" : " (" + file_state + ")"));
  if (found.left_launch) say("    以前の手動サーバー: " + process_text(*found.left_launch));
  say_ports(found);
  say_held_ports(name, found);
  if (found.left_launch) {
    say("⚠️ 以前の手動登録で起動したサーバー (PID " + std::to_string(found.left_launch->pid) + ") が稼働中です。" +
        PROGRAM + " stop '" + name + "' で停止します。");
  }
  if (const int runs = crash_loop_runs(unit, found.history)) {
    say("⚠️ '" + name + "' は起動と異常終了を繰り返しています (直近 " + std::to_string(runs) + " 回の実行はいずれも起動から " +
        std::to_string(SHORT_RUN.count()) + " 秒以内に終了、自動再起動 " + restarts + " 回)。原因は " + PROGRAM +
        " logs '" + name + "' で確認できます。");
  }
  return verdict(name, found.running);
}

// The unit an earlier systemd registration of the name left enabled or
// active, with its processes.
std::string left_unit_text(const Found& found) {
  const UnitUse& use = found.left_unit.use;
  return found.left_unit.unit + "  状態: " + (use.active_state.empty() ? "不明" : use.active_state) +
         "  ブート時の自動起動: " + (use.enabled ? "有効" : "無効") + (use.file_state.empty() ? "" : " (" + use.file_state + ")") +
         (found.left_unit_pids.empty() ? "" : "  " + pid_list_text(found.left_unit_pids));
}

int direct_lines(const std::string& name, const Found& found) {
  for (const ProcessDetails& details : found.processes) say("    プロセス: " + process_text(details));
  if (found.processes.empty()) say("    プロセス: なし");
  const bool left_unit = found.left_unit.left() || !found.left_unit_pids.empty();
  if (left_unit) say("    以前の systemd 登録のユニット: " + left_unit_text(found));
  for (const ProcessDetails& details : found.look_alikes) {
    say("⚠️ PID " + std::to_string(details.pid) + " (ユーザー " + escape_control(details.user) + ") は '" + name +
        "' と同じコマンドラインで動いていますが、zarv が起動したサーバーではありません。");
  }
  say_ports(found);
  say_held_ports(name, found);
  if (found.left_unit.show_failed()) {
    say("⚠️ systemctl show に失敗しました " + exit_status_text(found.left_unit.use.result) + "ユニット " +
        found.left_unit.unit + " が残っているか確認できません。");
  } else if (left_unit) {
    say("⚠️ 以前の systemd 登録のユニット " + found.left_unit.unit + " が残っています。" + PROGRAM + " stop '" + name +
        "' で停止し、自動起動を無効にします。");
  }
  return verdict(name, found.running);
}

boost::json::value json_or_null(const std::string& text) {
  return text.empty() ? boost::json::value(nullptr) : boost::json::value(text);
}

boost::json::value number_or_null(const std::optional<long long>& number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

boost::json::value unit_json(const Server& server, const Found& found) {
  if (!found.unit || found.unit->result.status != 0) return nullptr;
  const UnitProperties& unit = found.unit->properties;
  const DirectCommand& runs = *server.runs;
  boost::json::value last_exit_json = nullptr;
  const LastExit last = last_exit(unit, found.history);
  if (last.source == LastExit::Source::unknown) {
    last_exit_json = boost::json::object{{"how", "unknown"}, {"status", nullptr}, {"result", nullptr}, {"source", nullptr}};
  } else if (last.source != LastExit::Source::none) {
    const bool journal = last.source == LastExit::Source::journal;
    boost::json::object exit{{"how", last.end.by_signal ? "signal" : "exited"},
                             {"status", last.end.number},
                             {"result", json_or_null(last.result)},
                             {"source", journal ? "journal" : "systemd"}};
    if (journal) exit["when"] = journal_time_text(*last.when_usec);
    last_exit_json = std::move(exit);
  }
  const int loop_runs = crash_loop_runs(unit, found.history);
  const std::string file_state = unit_property(unit, "UnitFileState");
  const std::optional<long long> main_pid = unit_number(unit, "MainPID");
  return boost::json::object{
      {"name", server.unit()},
      {"runs", boost::json::object{{"acServer", runs.executable}, {"cfg", runs.cfg}, {"entry", runs.entry}}},
      {"active_state", json_or_null(unit_property(unit, "ActiveState"))},
      {"sub_state", json_or_null(unit_property(unit, "SubState"))},
      {"main_pid", main_pid && *main_pid > 0 ? boost::json::value(*main_pid) : boost::json::value(nullptr)},
      {"state_since", json_or_null(timestamp_text(unit_property(unit, "StateChangeTimestamp")))},
      {"automatic_restarts", number_or_null(unit_number(unit, "NRestarts"))},
      {"last_exit", std::move(last_exit_json)},
      {"unit_file_state", json_or_null(file_state)},
      {"enabled", unit_enabled(unit)},
      {"crash_loop", loop_runs > 0},
      {"short_runs_in_a_row", loop_runs}};
}

// What an earlier registration of the name in the other mode left running.
boost::json::value leftover_json(const Found& found) {
  if (found.left_launch) {
    return boost::json::object{{"kind", "direct"}, {"pid", found.left_launch->pid}, {"user", found.left_launch->user}};
  }
  if (found.left_unit.left() || !found.left_unit_pids.empty()) {
    boost::json::array pids;
    for (const pid_t pid : found.left_unit_pids) pids.push_back(pid);
    return boost::json::object{{"kind", "systemd"},
                               {"unit", found.left_unit.unit},
                               {"active_state", json_or_null(found.left_unit.use.active_state)},
                               {"enabled", found.left_unit.use.enabled},
                               {"pids", std::move(pids)}};
  }
  return nullptr;
}

int print_status_json(const Server& server, const Found& found) {
  const ServerRecord& record = *server.record;
  const auto member = [&record](std::string_view key) {
    return record.contains(key) ? boost::json::value(record_member(record, key)) : boost::json::value(nullptr);
  };
  boost::json::array processes;
  for (const ProcessDetails& details : found.processes) {
    processes.push_back(boost::json::object{{"pid", details.pid},
                                            {"uid", details.uid},
                                            {"user", details.user},
                                            {"started", start_time_text(details.start_time)},
                                            {"started_epoch", details.start_time}});
  }
  boost::json::array look_alikes;
  for (const ProcessDetails& details : found.look_alikes) {
    look_alikes.push_back(boost::json::object{{"pid", details.pid}, {"uid", details.uid}, {"user", details.user}});
  }
  boost::json::value ports = nullptr;
  if (ports_known(found.cfg)) {
    boost::json::array list;
    for (const PortState& port : found.ports) list.push_back(port_json(port));
    ports = std::move(list);
  }
  const bool show_failed = found.unit && found.unit->result.status != 0;
  boost::json::object document{{"name", server.name},
                               {"registered", true},
                               {"cfg", member(KEY_CFG)},
                               {"entry", member(KEY_ENTRY)},
                               {"acServer", member(KEY_ACSERVER)},
                               {"systemd_managed", found.systemd},
                               {"mode", mode_words(server.mode).json},
                               {"usable_name", found.usable},
                               {"running", show_failed ? boost::json::value(nullptr) : boost::json::value(found.running)},
                               {"unit", unit_json(server, found)},
                               {"processes", std::move(processes)},
                               {"look_alikes", std::move(look_alikes)},
                               {"ports", std::move(ports)},
                               {"held_ports", held_ports_json(found.held, found.ports)},
                               {"cfg_differs", found.held.cfg_differs},
                               {"leftover", leftover_json(found)}};
  if (show_failed) document["error"] = "systemctl show: exit status " + std::to_string(found.unit->result.status);
  print_json(document);
  if (show_failed) return 1;
  if (!found.usable) return NOT_RUNNING;
  return found.running ? RUNNING : NOT_RUNNING;
}

int one_server(const Server& server, const std::vector<Server>& servers, bool json) {
  const Found found = look(server, servers);
  if (json) return print_status_json(server, found);
  show_registration(server);
  return found.systemd ? systemd_lines(server.name, found) : direct_lines(server.name, found);
}

}  // namespace

int status(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  // Every view answers from one look at the host's processes.
  const HostSnapshot look;
  if (invocation.prometheus) return status_overview(OverviewForm::prometheus, invocation.output);
  if (invocation.all || (!name && invocation.json))
    return status_overview(invocation.json ? OverviewForm::json : OverviewForm::table);
  if (!name) return all_servers();
  const Registry registry = load_config();
  if (find_record(registry, *name)) {
    const std::vector<Server> servers = resolve_servers(registry);
    const auto server = std::find_if(servers.begin(), servers.end(), [&name](const Server& s) { return s.name == *name; });
    return one_server(*server, servers, invocation.json);
  }
  if (invocation.json) {
    print_json(boost::json::object{{"name", *name}, {"registered", false}});
  } else {
    say_not_registered(*name);
  }
  return NOT_REGISTERED;
}

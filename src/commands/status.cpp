#include <time.h>

#include <algorithm>
#include <chrono>

#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/fleet.hpp"
#include "commands/ports.hpp"
#include "commands/schedule.hpp"
#include "console.hpp"
#include "control/host.hpp"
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
constexpr int UNKNOWN = 4;
constexpr int NOT_REGISTERED = 4;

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

// The registration as status shows it: what the unit runs for a
// systemd-managed name systemd takes, else the record's members (those it
// has, for a record that lacks some).
void show_registration(const Server& server) {
  say("==== '" + server.name + "' ====");
  if (!server.record) return;
  if (!server.systemd() || !server.usable_name) {
    const ServerRecord& record = *server.record;
    const std::pair<const char*, std::string_view> members[] = {
        {LABEL_CFG, KEY_CFG}, {LABEL_ENTRY, KEY_ENTRY}, {LABEL_AC, KEY_ACSERVER}};
    for (const auto& [label, key] : members) {
      if (record.contains(key)) say(std::string("    ") + label + ": " + record_member(record, key));
    }
    say(server.systemd() ? "    systemd管理: はい" : "    systemd管理: いいえ");
    return;
  }
  // What the unit runs, whatever registration stored: the template's paths.
  const DirectCommand& runs = *server.runs;
  say(std::string("    ") + LABEL_CFG + ": " + runs.cfg);
  say(std::string("    ") + LABEL_ENTRY + ": " + runs.entry);
  say(std::string("    ") + LABEL_AC + ": " + runs.executable);
  say("    systemd管理: はい");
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

void say_ports(const Observed& seen) {
  const CfgPorts& cfg = seen.cfg;
  // No cfg in use, or none to read (check tells why): nothing to tell.
  if (!cfg.path || cfg.no_account || cfg.outcome == ReadOutcome::missing) return;
  if (!seen.ports_known) {
    say("    ポート: 不明 (" + ports_unknown_reason(cfg) + ")");
    return;
  }
  for (const PortState& port : seen.ports) say(port_line(port));
}

// The ports that the server's processes hold, whatever its cfg says, and
// whether the cfg says otherwise.
void say_held_ports(const std::string& name, const Observed& seen) {
  if (!seen.held.known) return;
  for (const auto& held_port : seen.held.held.ports) {
    if (names_port(seen.ports, held_port)) continue;
    say(std::string("    ポート ") + (seen.ports_known ? "(cfg にない) " : "") + std::string(protocol_name(held_port.first)) +
        " " + std::to_string(held_port.second) + ": 待ち受け中 (このサーバー)");
  }
  if (!seen.held.held.error.empty()) say("    サーバーが使用中のポート: 不明 (" + seen.held.held.error + ")");
  if (seen.held.held.hidden) say("    サーバーが使用中のポート: 不明 (" + std::string(HIDDEN_HOLDERS) + ")");
  if (seen.held.cfg_differs) {
    // A restart helps only when it can start the server with the new ports.
    if (const std::optional<std::string> taken = port_taken_text(seen.ports, false)) {
      say("⚠️ " + *seen.cfg.path + " のポートは稼働中のサーバーが使っているものと異なりますが、ポート " + *taken +
          "。再起動しても起動できません。");
    } else {
      say("⚠️ " + *seen.cfg.path + " のポートは稼働中のサーバーが使っているものと異なります。再起動すると反映されます (" +
          PROGRAM + " restart '" + name + "')。");
    }
  }
}

std::string process_text(const ProcessDetails& details) {
  return "PID " + std::to_string(details.pid) + "  ユーザー: " + escape_control(details.user) +
         "  開始時刻: " + start_time_text(details.start_time);
}

// The name's schedules, one line each with its next run, and what to do
// about one whose timer does not run.
void say_schedules(const Observed& seen) {
  const std::string& name = seen.server->name;
  for (const Schedule& schedule : seen.schedules) {
    const std::string head = std::string("    予定 ") + action_word(schedule.action) + ": " +
                             escape_control(schedule.expression) + "  ";
    say(head + (schedule.active ? "次回: " + next_run_text(schedule) : "タイマー: " + timer_state_text(schedule)));
  }
  for (const Schedule& schedule : seen.schedules) {
    if (schedule.active || !schedule.known) continue;
    say("⚠️ 予定 " + std::string(action_word(schedule.action)) + " のタイマー " + schedule.timer +
        " が動いていません (" + timer_state_text(schedule) + ")。" + PROGRAM + " schedule '" + name + "' " +
        action_word(schedule.action) + " '" + escape_control(schedule.expression) + "' で設定し直せます。");
  }
}

// A unit that systemd gave up on, and how to bring it back.
void say_failure(const Observed& seen) {
  if (!seen.failure) return;
  const UnitFailure& failure = *seen.failure;
  const std::string& name = seen.server->name;
  say("⚠️ systemd は '" + name + "' の起動をあきらめました (結果: " +
      (failure.result.empty() ? std::string("不明") : escape_control(failure.result)) + "、自動再起動 " +
      (failure.restarts ? std::to_string(*failure.restarts) : std::string("不明")) + " 回)。原因を直してから " +
      PROGRAM + " start '" + name + "' で起動し直せます。");
}

int verdict(const std::string& name, bool running) {
  say(running ? "✅ '" + name + "' は稼働中です。" : "⚠️ '" + name + "' は稼働していません。");
  return running ? RUNNING : NOT_RUNNING;
}

int systemd_lines(const Observed& seen, const Host& host, const std::optional<UnitHistory>& history) {
  const std::string& name = seen.server->name;
  if (!seen.server->usable_name) {
    say("⚠️ " + unusable_name_text(name));
    return NOT_RUNNING;
  }
  if (!host.systemd_booted()) {
    say("❌ " + systemd_absent_text() + "'" + name + "' の状態は分かりません。");
    return 1;
  }
  if (!seen.unit) {
    say("❌ systemctl show に失敗しました " + exit_status_text(host.units_result()));
    return 1;
  }
  const UnitProperties& unit = *seen.unit;
  const std::string active = unit_property(unit, "ActiveState");
  const std::string sub = unit_property(unit, "SubState");
  say("    状態: " + active + (sub.empty() ? "" : " (" + sub + ")"));
  const std::string main_pid = unit_property(unit, "MainPID");
  say("    メインPID: " + (main_pid.empty() || main_pid == "0" ? "なし" : main_pid));
  const std::string since = unit_property(unit, "StateChangeTimestamp");
  say("    この状態になった時刻: " + (since.empty() ? "なし" : timestamp_text(since)));
  const std::string restarts = unit_property(unit, "NRestarts");
  say("    systemd による自動再起動の回数: " + (restarts.empty() ? "不明" : restarts));
  say("    最後の終了: " + last_exit_text(last_exit(unit, history)));
  const std::string file_state = unit_property(unit, "UnitFileState");
  say("    ブート時の自動起動: " + std::string(unit_enabled(unit) ? "有効" : "無効") +
      (file_state.empty() ? "" : " (" + file_state + ")"));
  const std::optional<ProcessDetails>& left = seen.leftover.launch;
  if (left) say("    以前の手動サーバー: " + process_text(*left));
  say_schedules(seen);
  say_ports(seen);
  say_held_ports(name, seen);
  if (seen.leftover.kind == Leftover::Kind::direct) {
    say("⚠️ 以前の手動登録で起動したサーバー (PID " + std::to_string(seen.leftover.pids.front()) + ") が稼働中です。" +
        PROGRAM + " stop '" + name + "' で停止します。");
  }
  if (const int runs = crash_loop_runs(unit, history)) {
    say("⚠️ '" + name + "' は起動と異常終了を繰り返しています (直近 " + std::to_string(runs) + " 回の実行はいずれも起動から " +
        std::to_string(SHORT_RUN.count()) + " 秒以内に終了、自動再起動 " + restarts + " 回)。原因は " + PROGRAM +
        " logs '" + name + "' で確認できます。");
  }
  say_failure(seen);
  return verdict(name, seen.state == State::running);
}

// The unit an earlier systemd registration of the name left enabled or
// active, with its processes.
std::string left_unit_text(const Leftover& left) {
  const UnitUse& use = left.use;
  return left.unit + "  状態: " + (use.active_state.empty() ? "不明" : use.active_state) +
         "  ブート時の自動起動: " + (use.enabled ? "有効" : "無効") + (use.file_state.empty() ? "" : " (" + use.file_state + ")") +
         (left.pids.empty() ? "" : "  " + pid_list_text(left.pids));
}

// The processes, the unit a mode switch left and what to do about it: the
// lines of a direct name, and of a record that lacks what it runs.
void say_direct_processes(const Observed& seen) {
  for (const ProcessDetails& details : seen.processes) say("    プロセス: " + process_text(details));
  if (seen.processes.empty()) say("    プロセス: なし");
  if (seen.leftover.kind == Leftover::Kind::systemd) say("    以前の systemd 登録のユニット: " + left_unit_text(seen.leftover));
}

void say_left_unit(const Observed& seen, const RunResult& shown) {
  const std::string& name = seen.server->name;
  if (seen.leftover_unknown) {
    say("⚠️ systemctl show に失敗しました " + exit_status_text(shown) + "ユニット " + seen.server->unit() +
        " が残っているか確認できません。");
  } else if (seen.leftover.kind == Leftover::Kind::systemd) {
    say("⚠️ 以前の systemd 登録のユニット " + seen.leftover.unit + " が残っています。" + PROGRAM + " stop '" + name +
        "' で停止し、自動起動を無効にします。");
  }
}

int direct_lines(const Observed& seen, const RunResult& shown) {
  const std::string& name = seen.server->name;
  say_direct_processes(seen);
  say_schedules(seen);
  for (const LookAlike& other : seen.look_alikes) {
    const ProcessDetails& details = other.details;
    say("⚠️ PID " + std::to_string(details.pid) + " (ユーザー " + escape_control(details.user) + ") は '" + name +
        "' と同じコマンドラインで動いていますが、" +
        (other.server.empty() ? std::string("zarv が起動したサーバーではありません。")
                              : "'" + escape_control(other.server) + "' のサーバーです。"));
  }
  say_ports(seen);
  say_held_ports(name, seen);
  say_left_unit(seen, shown);
  return verdict(name, seen.state == State::running);
}

// The members of a command line that the record lacks, as a list for a line.
std::string missing_text(const Server& server) {
  std::string text;
  for (const std::string_view key : server.missing) text += (text.empty() ? "\"" : ", \"") + std::string(key) + "\"";
  return text;
}

// A record that says nothing that runs: what it holds, what runs under its
// name all the same, and what it lacks.
int broken_lines(const Observed& seen, const RunResult& shown) {
  const Server& server = *seen.server;
  if (server.record) {
    say_direct_processes(seen);
    say_left_unit(seen, shown);
    say("⚠️ '" + server.name + "' の登録には " + missing_text(server) + " がないため、状態は不明です。");
  } else {
    say("⚠️ '" + server.name + "' の登録内容が JSON オブジェクトではないため、状態は不明です。");
  }
  return UNKNOWN;
}

boost::json::value json_or_null(const std::string& text) {
  return text.empty() ? boost::json::value(nullptr) : boost::json::value(text);
}

boost::json::value number_or_null(const std::optional<long long>& number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

// A unit that systemd gave up on: its result, the restarts before, and the
// command that brings it back; null while it has not failed.
boost::json::value failure_json(const Observed& seen) {
  if (!seen.failure) return nullptr;
  return boost::json::object{
      {"result", json_or_null(seen.failure->result)},
      {"restarts", number_or_null(seen.failure->restarts)},
      {"start_again", std::string(PROGRAM) + " start " + seen.server->name}};
}

boost::json::value unit_json(const Observed& seen, const std::optional<UnitHistory>& history) {
  if (!seen.unit) return nullptr;
  const UnitProperties& unit = *seen.unit;
  const DirectCommand& runs = *seen.server->runs;
  boost::json::value last_exit_json = nullptr;
  const LastExit last = last_exit(unit, history);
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
  const int loop_runs = crash_loop_runs(unit, history);
  const std::string file_state = unit_property(unit, "UnitFileState");
  const std::optional<long long> main_pid = unit_number(unit, "MainPID");
  return boost::json::object{
      {"name", seen.server->unit()},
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
      {"short_runs_in_a_row", loop_runs},
      {"failed", failure_json(seen)}};
}

int print_status_json(const Observed& seen, const Host& host, const std::optional<UnitHistory>& history) {
  const Server& server = *seen.server;
  const auto member = [&server](std::string_view key) {
    return server.record && server.record->contains(key) ? boost::json::value(record_member(*server.record, key))
                                                        : boost::json::value(nullptr);
  };
  boost::json::array processes;
  for (const ProcessDetails& details : seen.processes) {
    processes.push_back(boost::json::object{{"pid", details.pid},
                                            {"uid", details.uid},
                                            {"user", details.user},
                                            {"started", start_time_text(details.start_time)},
                                            {"started_epoch", details.start_time}});
  }
  boost::json::array look_alikes;
  for (const LookAlike& other : seen.look_alikes) {
    look_alikes.push_back(boost::json::object{{"pid", other.details.pid},
                                              {"uid", other.details.uid},
                                              {"user", other.details.user},
                                              {"server", json_or_null(other.server)}});
  }
  boost::json::array missing;
  for (const std::string_view key : server.missing) missing.emplace_back(key);
  const bool show_failed = server.systemd() && server.usable_name && !seen.unit && !is_broken(server);
  const bool broken = is_broken(server);
  boost::json::object document{{"name", server.name},
                               {"registered", true},
                               {"cfg", member(KEY_CFG)},
                               {"entry", member(KEY_ENTRY)},
                               {"acServer", member(KEY_ACSERVER)},
                               {"systemd_managed", server.systemd()},
                               {"mode", mode_words(server.mode).json},
                               {"usable_name", !server.systemd() || server.usable_name},
                               {"state", state_words(seen.state).json},
                               {"running", show_failed || broken ? boost::json::value(nullptr)
                                                                 : boost::json::value(seen.state == State::running)},
                               {"unit", unit_json(seen, history)},
                               {"pids", pids_json(seen.pids)},
                               {"processes", std::move(processes)},
                               {"look_alikes", std::move(look_alikes)},
                               {"ports", ports_json(seen)},
                               {"held_ports", held_ports_json(seen.held, seen.ports)},
                               {"cfg_differs", seen.held.cfg_differs},
                               {"leftover", leftover_json(seen.leftover)},
                               {"schedules", schedules_json(seen)},
                               {"missing", std::move(missing)}};
  if (show_failed) {
    document["error"] = host.systemd_booted() ? "systemctl show: exit status " + std::to_string(host.units_result().status)
                                              : std::string("systemd is not running");
  }
  print_json(document);
  if (show_failed) return 1;
  if (broken) return UNKNOWN;
  if (server.systemd() && !server.usable_name) return NOT_RUNNING;
  return seen.state == State::running ? RUNNING : NOT_RUNNING;
}

// What systemd is asked about the servers' units for status NAME.
const std::vector<std::string> UNIT_KEYS = {"ActiveState", "SubState", "MainPID", "StateChangeTimestamp",
                                            "StateChangeTimestampMonotonic", "NRestarts", "ExecMainCode",
                                            "ExecMainStatus", "Result", "UnitFileState", "ControlGroup"};

int one_server(const std::string& name, std::vector<Server> servers, bool json) {
  const std::vector<ScheduleFile> schedules = schedule_files_of(name);
  const Host host(fleet_units(servers, UNIT_KEYS, Leftovers::asked, schedules));
  const Fleet fleet = observe(std::move(servers), host, Gather::everything, schedules);
  const auto seen = std::find_if(fleet.observed.begin(), fleet.observed.end(),
                                 [&name](const Observed& each) { return each.server->name == name; });
  // The journal, only when systemctl show may no longer tell how the server
  // last ended.
  std::optional<UnitHistory> history;
  if (seen->unit && has_ended_since(*seen->unit)) history = unit_history(seen->server->unit());
  if (json) return print_status_json(*seen, host, history);
  show_registration(*seen->server);
  if (is_broken(*seen->server)) return broken_lines(*seen, host.units_result());
  return seen->server->systemd() ? systemd_lines(*seen, host, history) : direct_lines(*seen, host.units_result());
}

}  // namespace

int status(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  if (invocation.prometheus) return status_overview(OverviewForm::prometheus, invocation.output);
  if (invocation.all || (!name && invocation.json))
    return status_overview(invocation.json ? OverviewForm::json : OverviewForm::table);
  if (!name) return all_servers();
  const Registry registry = load_config();
  if (registry.contains(*name)) return one_server(*name, resolve_servers(registry), invocation.json);
  if (invocation.json) {
    print_json(boost::json::object{{"name", *name}, {"registered", false}});
  } else {
    say_not_registered(*name, registry);
  }
  return NOT_REGISTERED;
}

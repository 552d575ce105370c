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

// A unit that systemd has restarted this often after failures counts as
// crash-looping while it waits for the next restart, or while it has been
// in its present state for less than CRASH_LOOP_WINDOW: its restarts are
// then recent. One up for days after old restarts does not.
constexpr long long CRASH_LOOP_RESTARTS = 2;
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

bool is_crash_looping(const UnitProperties& unit) {
  const std::optional<long long> restarts = unit_number(unit, "NRestarts");
  if (!restarts || *restarts < CRASH_LOOP_RESTARTS || unit_property(unit, "ActiveState") == "inactive") return false;
  if (unit_property(unit, "SubState") == "auto-restart") return true;
  const std::optional<std::chrono::microseconds> in_state =
      time_since(unit_number(unit, "StateChangeTimestampMonotonic"));
  return in_state && *in_state < CRASH_LOOP_WINDOW;
}

std::string last_exit_text(const UnitProperties& unit) {
  const std::optional<ProcessEnd> end = main_process_end(unit);
  if (!end) return "なし";
  const std::string result = unit_property(unit, "Result");
  return process_end_text(*end) + (result.empty() ? "" : " (" + result + ")");
}

// The paths a server runs with: the template's for a systemd-managed server
// systemd can run, whatever registration stored; else the registered ones.
DirectCommand paths_in_use(const std::string& name, const ServerRecord& record) {
  if (is_systemd_managed(record) && is_usable_instance_name(name)) {
    return {DEFAULT_ACSERVER, fixed_cfg(name), fixed_entry(name)};
  }
  return direct_command(record);
}

void show_registration(const std::string& name, const ServerRecord& record) {
  say("==== '" + name + "' ====");
  if (!is_systemd_managed(record) || !is_usable_instance_name(name)) {
    say_settings(record);
    return;
  }
  // What the unit runs, whatever registration stored: the template's paths.
  const DirectCommand runs = paths_in_use(name, record);
  say(std::string("    ") + LABEL_CFG + ": " + runs.cfg);
  say(std::string("    ") + LABEL_ENTRY + ": " + runs.entry);
  say(std::string("    ") + LABEL_AC + ": " + runs.executable);
  say("    systemd管理: はい");
}

// What status NAME found of one server, for its lines or its JSON.
struct Found {
  bool systemd = false;
  bool usable = true;                      // systemd can take the name
  std::optional<UnitShow> unit;            // systemd: what systemctl show gave
  std::vector<ProcessDetails> processes;   // direct: its running copies
  std::vector<ProcessDetails> look_alikes; // direct: others' processes with its command line
  bool running = false;
  CfgPorts cfg;
  std::vector<PortState> ports;
};

Found look(const std::string& name, const ServerRecord& record) {
  Found found;
  found.systemd = is_systemd_managed(record);
  found.usable = !found.systemd || is_usable_instance_name(name);
  std::vector<pid_t> own;
  if (found.systemd) {
    if (!found.usable) return found;
    found.unit = show_unit(unit_instance_name(name), UNIT_KEYS);
    if (found.unit->result.status != 0) return found;
    found.running = unit_running(found.unit->properties);
    own = find_control_group_processes(unit_property(found.unit->properties, "ControlGroup"));
  } else {
    const DirectCommand command = direct_command(record);
    const std::vector<pid_t> server = server_processes(name, command);
    for (const pid_t pid : server) {
      std::optional<ProcessDetails> details = process_details(pid);
      if (!details) continue;  // ended meanwhile
      own.push_back(pid);
      found.processes.push_back(std::move(*details));
    }
    for (const pid_t pid : look_alike_processes(command, server)) {
      if (std::optional<ProcessDetails> details = process_details(pid)) found.look_alikes.push_back(std::move(*details));
    }
    found.running = !found.processes.empty();
  }
  found.cfg = read_cfg_ports(name, record);
  if (ports_known(found.cfg)) found.ports = port_states({found.cfg.ports.settings}, {own}).front();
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
  say("    最後の終了: " + last_exit_text(unit));
  const std::string file_state = unit_property(unit, "UnitFileState");
  say("    ブート時の自動起動: " + std::string(unit_enabled(unit) ? "有効" : "無効") +
      (file_state.empty() ? "" : " (" + file_state + ")"));
  say_ports(found);
  if (is_crash_looping(unit)) {
    say("⚠️ '" + name + "' は起動と異常終了を繰り返しています (自動再起動 " + restarts + " 回)。原因は " + PROGRAM +
        " logs '" + name + "' で確認できます。");
  }
  return verdict(name, found.running);
}

int direct_lines(const std::string& name, const Found& found) {
  for (const ProcessDetails& details : found.processes) {
    say("    プロセス: PID " + std::to_string(details.pid) + "  ユーザー: " + escape_control(details.user) +
        "  開始時刻: " + start_time_text(details.start_time));
  }
  if (found.processes.empty()) say("    プロセス: なし");
  for (const ProcessDetails& details : found.look_alikes) {
    say("⚠️ PID " + std::to_string(details.pid) + " (ユーザー " + escape_control(details.user) + ") は '" + name +
        "' と同じコマンドラインで動いていますが、zarv が起動したサーバーではありません。");
  }
  say_ports(found);
  return verdict(name, found.running);
}

boost::json::value json_or_null(const std::string& text) {
  return text.empty() ? boost::json::value(nullptr) : boost::json::value(text);
}

boost::json::value number_or_null(const std::optional<long long>& number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

boost::json::value unit_json(const std::string& name, const ServerRecord& record, const Found& found) {
  if (!found.unit || found.unit->result.status != 0) return nullptr;
  const UnitProperties& unit = found.unit->properties;
  const DirectCommand runs = paths_in_use(name, record);
  boost::json::value last_exit = nullptr;
  if (const std::optional<ProcessEnd> end = main_process_end(unit)) {
    last_exit = boost::json::object{{"how", end->by_signal ? "signal" : "exited"},
                                    {"status", end->number},
                                    {"result", json_or_null(unit_property(unit, "Result"))}};
  }
  const std::string file_state = unit_property(unit, "UnitFileState");
  const std::optional<long long> main_pid = unit_number(unit, "MainPID");
  return boost::json::object{
      {"name", unit_instance_name(name)},
      {"runs", boost::json::object{{"acServer", runs.executable}, {"cfg", runs.cfg}, {"entry", runs.entry}}},
      {"active_state", json_or_null(unit_property(unit, "ActiveState"))},
      {"sub_state", json_or_null(unit_property(unit, "SubState"))},
      {"main_pid", main_pid && *main_pid > 0 ? boost::json::value(*main_pid) : boost::json::value(nullptr)},
      {"state_since", json_or_null(timestamp_text(unit_property(unit, "StateChangeTimestamp")))},
      {"automatic_restarts", number_or_null(unit_number(unit, "NRestarts"))},
      {"last_exit", std::move(last_exit)},
      {"unit_file_state", json_or_null(file_state)},
      {"enabled", unit_enabled(unit)},
      {"crash_loop", is_crash_looping(unit)}};
}

int print_status_json(const std::string& name, const ServerRecord& record, const Found& found) {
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
  boost::json::object document{{"name", name},
                               {"registered", true},
                               {"cfg", member(KEY_CFG)},
                               {"entry", member(KEY_ENTRY)},
                               {"acServer", member(KEY_ACSERVER)},
                               {"systemd_managed", found.systemd},
                               {"mode", found.systemd ? "systemd" : "direct"},
                               {"usable_name", found.usable},
                               {"running", show_failed ? boost::json::value(nullptr) : boost::json::value(found.running)},
                               {"unit", unit_json(name, record, found)},
                               {"processes", std::move(processes)},
                               {"look_alikes", std::move(look_alikes)},
                               {"ports", std::move(ports)}};
  if (show_failed) document["error"] = "systemctl show: exit status " + std::to_string(found.unit->result.status);
  print_json(document);
  if (show_failed) return 1;
  if (!found.usable) return NOT_RUNNING;
  return found.running ? RUNNING : NOT_RUNNING;
}

int one_server(const std::string& name, const ServerRecord& record, bool json) {
  const Found found = look(name, record);
  if (json) return print_status_json(name, record, found);
  show_registration(name, record);
  return found.systemd ? systemd_lines(name, found) : direct_lines(name, found);
}

}  // namespace

int status(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  if (invocation.all || (!name && invocation.json)) return status_overview(invocation.json);
  if (!name) return all_servers();
  if (invocation.json) {
    const Registry registry = load_config();
    if (const ServerRecord* record = find_record(registry, *name)) return one_server(*name, *record, true);
    print_json(boost::json::object{{"name", *name}, {"registered", false}});
    return NOT_REGISTERED;
  }
  return with_registered(
      *name, [&name](const ServerRecord& record) { return one_server(*name, record, false); }, NOT_REGISTERED);
}

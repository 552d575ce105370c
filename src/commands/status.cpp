#include <time.h>

#include <chrono>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"
#include "program.hpp"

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
                                            "ExecMainStatus", "Result", "UnitFileState"};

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

std::string local_time_text(time_t when) {
  tm local{};
  char text[32];
  if (!localtime_r(&when, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)) {
    return std::to_string(when);
  }
  return text;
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

void show_registration(const std::string& name, const ServerRecord& record) {
  say("==== '" + name + "' ====");
  if (!is_systemd_managed(record) || !is_usable_instance_name(name)) {
    say_settings(record);
    return;
  }
  // What the unit runs, whatever registration stored: the template's paths.
  say(std::string("    ") + LABEL_CFG + ": " + fixed_cfg(name));
  say(std::string("    ") + LABEL_ENTRY + ": " + fixed_entry(name));
  say(std::string("    ") + LABEL_AC + ": " + DEFAULT_ACSERVER);
  say("    systemd管理: はい");
}

int verdict(const std::string& name, bool running) {
  say(running ? "✅ '" + name + "' は稼働中です。" : "⚠️ '" + name + "' は稼働していません。");
  return running ? RUNNING : NOT_RUNNING;
}

int systemd_server(const std::string& name) {
  if (!is_usable_instance_name(name)) {
    say("⚠️ " + unusable_name_text(name));
    return NOT_RUNNING;
  }
  const UnitShow show = show_unit(unit_instance_name(name), UNIT_KEYS);
  if (show.result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(show.result));
    return 1;
  }
  const UnitProperties& unit = show.properties;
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
  const bool enabled = file_state == "enabled" || file_state == "enabled-runtime";
  say("    ブート時の自動起動: " + std::string(enabled ? "有効" : "無効") +
      (file_state.empty() ? "" : " (" + file_state + ")"));
  if (is_crash_looping(unit)) {
    say("⚠️ '" + name + "' は起動と異常終了を繰り返しています (自動再起動 " + restarts + " 回)。原因は " + PROGRAM +
        " logs '" + name + "' で確認できます。");
  }
  // Running as `systemctl is-active` counts it.
  return verdict(name, active == "active" || active == "reloading");
}

int direct_server(const std::string& name, const ServerRecord& record) {
  bool running = false;
  for (const pid_t pid : server_processes(name, direct_command(record))) {
    const std::optional<ProcessDetails> details = process_details(pid);
    if (!details) continue;  // ended meanwhile
    running = true;
    say("    プロセス: PID " + std::to_string(details->pid) + "  ユーザー: " + details->user +
        "  開始時刻: " + local_time_text(static_cast<time_t>(details->start_time)));
  }
  if (!running) say("    プロセス: なし");
  return verdict(name, running);
}

}  // namespace

int status(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  if (invocation.all || (!name && invocation.json)) return status_overview(invocation.json);
  if (!name) return all_servers();
  return with_registered(
      *name,
      [&name](const ServerRecord& record) {
        show_registration(*name, record);
        return is_systemd_managed(record) ? systemd_server(*name) : direct_server(*name, record);
      },
      NOT_REGISTERED);
}

#include <time.h>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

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
const std::vector<std::string> UNIT_KEYS = {"ActiveState", "SubState", "MainPID", "ActiveEnterTimestamp",
                                            "NRestarts", "UnitFileState"};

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

std::string property(const UnitProperties& properties, const std::string& key) {
  const auto found = properties.find(key);
  return found == properties.end() ? "" : found->second;
}

void show_registration(const std::string& name, const ServerRecord& record) {
  say("==== '" + name + "' ====");
  say_settings(record);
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
  const UnitProperties* unit = &show.properties;
  const std::string active = property(*unit, "ActiveState");
  const std::string sub = property(*unit, "SubState");
  say("    状態: " + active + (sub.empty() ? "" : " (" + sub + ")"));
  const std::string main_pid = property(*unit, "MainPID");
  say("    メインPID: " + (main_pid.empty() || main_pid == "0" ? "なし" : main_pid));
  const std::string since = property(*unit, "ActiveEnterTimestamp");
  say("    開始時刻: " + (since.empty() ? "なし" : timestamp_text(since)));
  say("    再起動回数: " + (property(*unit, "NRestarts").empty() ? "不明" : property(*unit, "NRestarts")));
  const std::string file_state = property(*unit, "UnitFileState");
  const bool enabled = file_state == "enabled" || file_state == "enabled-runtime";
  say("    ブート時の自動起動: " + std::string(enabled ? "有効" : "無効") +
      (file_state.empty() ? "" : " (" + file_state + ")"));
  // Running as `systemctl is-active` counts it.
  return verdict(name, active == "active" || active == "reloading");
}

int direct_server(const std::string& name, const ServerRecord& record) {
  bool running = false;
  for (const pid_t pid : find_processes(direct_stop_pattern(direct_command(record)))) {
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

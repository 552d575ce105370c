#include "commands/commands.hpp"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "paths.hpp"

namespace {

// The local time as the run marker shows it, or the errno that kept it from
// being known.
struct LocalTime {
  std::string text;
  int error = 0;
};

LocalTime local_time_now() {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return {"", errno};
  struct tm local;
  if (!localtime_r(&now, &local)) return {"", errno};
  char text[sizeof "YYYY-MM-DD HH:MM:SS" + 16];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  if (length == 0) return {"", EOVERFLOW};
  return {std::string(text, length)};
}

}  // namespace

int with_registered(const std::string& name, const std::function<int(const ServerRecord&)>& act, int unregistered) {
  const Registry registry = load_config();
  const ServerRecord* record = find_record(registry, name);
  if (record) return act(*record);
  say_not_registered(name);
  return unregistered;
}

void say_not_registered(const std::string& name) { say("❌ '" + name + "' は登録されていません。"); }

int by_mode(const std::string& name, SystemdAction systemd, DirectAction direct) {
  return with_registered(name, [&name, systemd, direct](const ServerRecord& record) {
    return is_systemd_managed(record) ? systemd(name) : direct(name, record);
  });
}

std::string unusable_name_text(const std::string& name) {
  return "'" + name +
         "' は systemd のインスタンス名にそのまま使えないため、systemd 管理では起動できません"
         " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。";
}

std::string pid_list_text(const std::vector<pid_t>& pids) {
  std::string text = "PID ";
  for (size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
  return text;
}

void say_settings(const ServerRecord& record) {
  say(std::string("    ") + LABEL_CFG + ": " + record_member(record, KEY_CFG));
  say(std::string("    ") + LABEL_ENTRY + ": " + record_member(record, KEY_ENTRY));
  say(std::string("    ") + LABEL_AC + ": " + record_member(record, KEY_ACSERVER));
  say(is_systemd_managed(record) ? "    systemd管理: はい" : "    systemd管理: いいえ");
}

DirectCommand direct_command(const ServerRecord& record) {
  return {record_member(record, KEY_ACSERVER), record_member(record, KEY_CFG), record_member(record, KEY_ENTRY)};
}

std::string exit_status_text(const RunResult& result) {
  return "(終了ステータス " + std::to_string(result.status) + ")。";
}

bool systemctl_step(const Argv& verb, const std::string& unit, Output output) {
  const RunResult result = run_systemctl(verb, unit, output);
  if (result.status == 0) return true;
  std::string step = "systemctl";
  for (const std::string& word : verb) step += " " + word;
  say("❌ " + step + " に失敗しました " + exit_status_text(result));
  return false;
}

bool reload_step() {
  const RunResult result = reload_systemd();
  if (result.status == 0) return true;
  say("⚠️ systemd のリロードに失敗しました " + exit_status_text(result));
  return false;
}

void report_if_not_started(const RunResult& result) {
  if (result.start_error) diagnose("cannot run " + result.program + ": " + start_failure_reason(result));
}

void launch_marked(const std::string& name, const DirectCommand& command) {
  // Written while the server's process waits to run it, so nothing of the
  // server's comes first.
  int error = 0;
  launch_direct_server(name, command, [&error](pid_t pid, int log_fd) {
    if (log_fd < 0) return;
    const LocalTime now = local_time_now();
    error = now.error ? now.error
                      : write_to(log_fd, "==== zarv " + now.text + " PID " + std::to_string(pid) + " で起動 ====\n");
  });
  if (error) say("⚠️ ログ " + server_log(name) + " に起動の記録を書けませんでした (" + std::strerror(error) + ")。");
}

void say_stop_failed(const std::string& name, const StopResult& result) {
  say("❌ 手動サーバー '" + name + "' を停止できませんでした (pkill 終了ステータス " +
      std::to_string(result.pkill_status) + ")。");
}

#include "commands/commands.hpp"

#include "console.hpp"
#include "control/systemd.hpp"
#include "file_access.hpp"
#include "paths.hpp"
#include "utf8.hpp"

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

bool launch_with_log(const std::string& name, const DirectCommand& command) {
  // A name that is not one path component can't name a directory of its
  // own: its output is discarded, as when there is no log directory.
  if (!is_single_path_component(name)) {
    launch_direct_server(command, -1);
    return true;
  }
  const LogOpen log = open_log_for_append(SERVER_HOME, {SERVERS_DIR_NAME, name, LOGS_DIR_NAME}, LOG_FILE_NAME);
  switch (log.outcome) {
    case LogOutcome::no_directory: launch_direct_server(command, -1); return true;
    case LogOutcome::opened: launch_direct_server(command, log.file.fd); return true;
    case LogOutcome::refused: break;
  }
  say("❌ ログ " + escape_control(log.path) + ": " + log.reason + "。手動サーバー '" + name + "' は起動していません。");
  return false;
}

void say_stop_failed(const std::string& name, const StopResult& result) {
  say("❌ 手動サーバー '" + name + "' を停止できませんでした (pkill 終了ステータス " +
      std::to_string(result.pkill_status) + ")。");
}

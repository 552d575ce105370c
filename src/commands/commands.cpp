#include "commands/commands.hpp"

#include <limits.h>
#include <pwd.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "control/systemd.hpp"
#include "files.hpp"
#include "failure.hpp"
#include "file_io.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace {

// Starts the server with its output going to `log_fd`, having first marked
// in the log where this run's output begins: one line, written at once
// while the server's process waits to run it. A marker that can't be
// written gets a ⚠️ line, and the server runs on.
pid_t launch_marked(const std::string& name, const DirectCommand& command, const LaunchIdentity& identity,
                    int log_fd) {
  int error = 0;
  const pid_t pid = launch_direct_server(command, identity, log_fd, [&error, log_fd](pid_t server) {
    const std::optional<std::string> now = local_time_text(time(nullptr));
    error = !now ? EOVERFLOW
                 : write_to(log_fd, "==== zarv " + *now + " PID " + std::to_string(server) + " で起動 ====\n");
  });
  if (error) say("⚠️ ログ " + escape_control(server_log(name)) + " に起動の記録を書けませんでした (" + std::strerror(error) + ")。");
  return pid;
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

void say_registry_needs_root() {
  say("❌ " + CONFIG_DIR + " に書き込めないため、登録を変更できません。sudo を付けて root で実行してください。");
}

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

std::optional<std::string> local_time_text(time_t when) {
  tm local{};
  char text[sizeof "YYYY-MM-DD HH:MM:SS" + 16];
  if (!localtime_r(&when, &local)) return std::nullopt;
  const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

bool has_direct_command(const ServerRecord& record) {
  for (const std::string_view key : {KEY_ACSERVER, KEY_CFG, KEY_ENTRY})
    if (!record.contains(key)) return false;
  return true;
}

DirectCommand direct_command(const ServerRecord& record) {
  return {record_member(record, KEY_ACSERVER), record_member(record, KEY_CFG), record_member(record, KEY_ENTRY)};
}

std::optional<DirectCommand> running_command(const std::string& name, const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const ServerRecord& record = value.get_object();
  if (is_systemd_managed(record)) {
    if (!is_usable_instance_name(name)) return std::nullopt;
    return DirectCommand{DEFAULT_ACSERVER, fixed_cfg(name), fixed_entry(name)};
  }
  if (!has_direct_command(record)) return std::nullopt;
  return direct_command(record);
}

std::map<std::string, std::vector<std::string>> same_command_lines(const Registry& registry) {
  // The arguments joined by NUL, which no argument holds, name a command line.
  std::map<std::string, std::vector<std::string>> by_command_line;
  for (const auto& member : registry) {
    const std::string name(member.key());
    if (const std::optional<DirectCommand> command = running_command(name, member.value())) {
      by_command_line[command->executable + '\0' + command->cfg + '\0' + command->entry].push_back(name);
    }
  }
  std::map<std::string, std::vector<std::string>> others;
  for (const auto& [command_line, names] : by_command_line) {
    if (names.size() < 2) continue;
    for (const std::string& name : names) {
      for (const std::string& other : names)
        if (other != name) others[name].push_back(other);
    }
  }
  return others;
}

std::string same_command_text(const std::string& name, const std::string& other) {
  return "'" + name + "' と '" + other + "' のサーバーは同じコマンドラインで起動されます。手動サーバーの stop で両方のサーバーが止まります。";
}

std::string exit_status_text(const RunResult& result) {
  return "(終了ステータス " + std::to_string(result.status) + ")。";
}

std::string process_end_text(const ProcessEnd& end) {
  if (!end.by_signal) return "終了ステータス " + std::to_string(end.number);
  const char* abbreviation = sigabbrev_np(end.number);
  return "シグナル " + (abbreviation ? std::string("SIG") + abbreviation : std::to_string(end.number));
}

bool systemctl_step(const Argv& verb, const std::string& unit, Output output) {
  const RunResult result = run_systemctl(verb, unit, output);
  if (result.status == 0) return true;
  std::string step = "systemctl";
  for (const std::string& word : verb) step += " " + word;
  say("❌ " + step + " に失敗しました " + exit_status_text(result));
  return false;
}

void report_if_not_started(const RunResult& result) {
  if (result.start_error) diagnose("cannot run " + result.program + ": " + start_failure_reason(result));
}

std::string account_text(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return escape_control(entry->pw_name);
  return "UID " + std::to_string(uid);
}

std::string refused_identity_text(const LaunchIdentity& identity) {
  const std::string at = escape_control(identity.refused_at);
  if (identity.owner_without_account) {
    return at + " の所有者 (UID " + std::to_string(identity.owner) + ") にアカウントがないため、実行しません";
  }
  const std::string who = identity.owner != 0 ? account_text(identity.owner) + " が" : "root 以外のユーザーも";
  return at + " は " + who + "変更できるため、root では実行しません";
}

bool can_have_log(const std::string& name) { return is_single_path_component(name) && name.size() <= NAME_MAX; }

std::optional<LaunchedServer> launch_with_log(const std::string& name, const DirectCommand& command) {
  const LaunchIdentity identity = launch_identity(command.executable);
  if (identity.kind == LaunchIdentity::Kind::unknown) {
    throw Failure("cannot run " + command.executable + ": " + std::strerror(identity.error));
  }
  if (identity.kind == LaunchIdentity::Kind::refused) {
    say("❌ " + refused_identity_text(identity) + "。手動サーバー '" + name + "' は起動していません。");
    return std::nullopt;
  }
  // A name that can't be one directory entry can't name a directory of its
  // own: its output is discarded, as when there is no log directory.
  if (!can_have_log(name)) return LaunchedServer{launch_direct_server(command, identity, -1), false};
  const LogOpen log = open_log_for_append(SERVER_HOME, {SERVERS_DIR_NAME, name, LOGS_DIR_NAME}, LOG_FILE_NAME);
  switch (log.outcome) {
    case LogOutcome::no_directory:
    case LogOutcome::no_file:  // only when reading
      return LaunchedServer{launch_direct_server(command, identity, -1), false};
    case LogOutcome::opened: return LaunchedServer{launch_marked(name, command, identity, log.file.fd), true};
    case LogOutcome::refused: break;
  }
  say("❌ ログ " + escape_control(log.path) + ": " + log.reason + "。手動サーバー '" + name + "' は起動していません。");
  return std::nullopt;
}

void say_stop_failed(const std::string& name, const StopResult& result) {
  say("❌ 手動サーバー '" + name + "' を停止できませんでした (pkill 終了ステータス " +
      std::to_string(result.pkill_status) + ")。");
}

/*
 * Lists the servers that run, or follows the log of one of them in the foreground. The lists come
 * from fixed shell lines, since they need pipes; a log comes from the journal for a systemd server
 * and otherwise from the first log file that exists. A command that can't be started is reported
 * to the user, and the return value is 0 all the same.
 */
#include "commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"
#include "control/unit_template.hpp"
#include "file_io.hpp"
#include "registry/registry.hpp"

namespace {

constexpr const char* SYSTEMD_STATUS_LINE = "systemctl list-units --type=service | grep assettocorsa@";
// The last grep drops the line of the grep before it, whose own arguments contain acServer.
constexpr const char* DIRECT_STATUS_LINE = "ps aux | grep acServer | grep -v grep";
const std::string SERVERS_DIR = "/home/steam/assetto_corsa/servers/";
const std::string SHARED_LOG = "/home/steam/assetto_corsa/logs/server.log";

void follow_journal(const std::string& name) {
  const std::string systemd_service = unit_instance_name(name);
  say("🧭 systemd 管理サーバー '" + name + "' のログを表示中...");
  if (std::optional<StartFailure> failure = run_in_foreground({"sudo", "journalctl", "-u", systemd_service, "-f"})) {
    say("❌ ログの取得中にエラーが発生しました: " + failure->reason);
  }
}

void follow_log_file(const std::string& name) {
  say("⚠️ '" + name + "' は systemd 管理下ではありません。");
  // Order matters: the shared log is only a fallback for a server without a log file of its own.
  const std::string log_paths[] = {SERVERS_DIR + name + "/logs/server.log", SHARED_LOG};
  for (const std::string& path : log_paths) {
    if (!path_exists(path)) continue;
    say("📜 ログファイル: " + path);
    if (std::optional<StartFailure> failure = run_in_foreground({"tail", "-f", path})) {
      report_start_failure("tail", *failure);
    }
    return;
  }
  say("⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。");
}

void run_status_line(const char* line) {
  if (std::optional<StartFailure> failure = run_shell(line)) report_start_failure("/bin/sh", *failure);
}

}  // namespace

int status() {
  say("==== systemd サーバー ====");
  run_status_line(SYSTEMD_STATUS_LINE);
  say("\n==== 手動サーバー ====");
  run_status_line(DIRECT_STATUS_LINE);
  return 0;
}

int logs_server(const std::string& name) {
  const Registry registry = load_config();
  const ServerRecord* record = find_registered(registry, name);
  if (!record) return 0;
  if (is_systemd_managed(*record)) {
    follow_journal(name);
  } else {
    follow_log_file(name);
  }
  return 0;
}

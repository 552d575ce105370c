#include "commands/commands.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "paths.hpp"

namespace {

int follow_journal(const std::string& name) {
  const std::string systemd_service = unit_instance_name(name);
  say("🧭 systemd 管理サーバー '" + name + "' のログを表示中...");
  const RunResult result = run_in_foreground({"sudo", "journalctl", "-u", systemd_service, "-f"});
  if (result.start_error) say("❌ ログの取得中にエラーが発生しました: " + start_failure_reason(result));
  return 0;
}

int follow_log_file(const std::string& name, const ServerRecord&) {
  say("⚠️ '" + name + "' は systemd 管理下ではありません。");
  const std::string log_paths[] = {server_log(name), SHARED_LOG};
  for (const std::string& path : log_paths) {
    if (!exists_following_links(path)) continue;
    say("📜 ログファイル: " + path);
    report_if_not_started(run_in_foreground({"tail", "-f", path}));
    return 0;
  }
  say("⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。");
  return 0;
}

}  // namespace

int logs_server(const Invocation& invocation) {
  return by_mode(*invocation.name, follow_journal, follow_log_file);
}

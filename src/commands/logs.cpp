#include "commands/commands.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "file_io.hpp"
#include "paths.hpp"

namespace {

// How many lines --no-follow shows when -n is not given: journalctl's and
// tail's own default, named so that both get the same number.
constexpr long DEFAULT_LINES = 10;

// The options that journalctl and tail share: `-n N` when lines were asked
// for or the log is only printed, then `-f` to follow it. journalctl also
// gets --no-pager when it only prints, so that it never waits for a key.
Argv view_options(const Invocation& invocation, bool journal) {
  Argv options;
  if (invocation.lines || invocation.no_follow) {
    options = {"-n", std::to_string(invocation.lines.value_or(DEFAULT_LINES))};
  }
  if (!invocation.no_follow) {
    options.push_back("-f");
  } else if (journal) {
    options.push_back("--no-pager");
  }
  return options;
}

int show_journal(const std::string& name, const Invocation& invocation) {
  const std::string systemd_service = unit_instance_name(name);
  say("🧭 systemd 管理サーバー '" + name + "' のログを表示中...");
  Argv argv = {"sudo", "journalctl", "-u", systemd_service};
  for (std::string& option : view_options(invocation, true)) argv.push_back(std::move(option));
  const RunResult result = run_in_foreground(argv);
  if (result.start_error) say("❌ ログの取得中にエラーが発生しました: " + start_failure_reason(result));
  return 0;
}

int show_log_file(const std::string& name, const Invocation& invocation) {
  say("⚠️ '" + name + "' は systemd 管理下ではありません。");
  const std::string log_paths[] = {server_log(name), SHARED_LOG};
  for (const std::string& path : log_paths) {
    if (!exists_following_links(path)) continue;
    say("📜 ログファイル: " + path);
    Argv argv = {"tail"};
    for (std::string& option : view_options(invocation, false)) argv.push_back(std::move(option));
    argv.push_back(path);
    report_if_not_started(run_in_foreground(argv));
    return 0;
  }
  say("⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。");
  return 0;
}

}  // namespace

int logs_server(const Invocation& invocation) {
  const std::string& name = *invocation.name;
  return with_registered(name, [&name, &invocation](const ServerRecord& record) {
    return is_systemd_managed(record) ? show_journal(name, invocation) : show_log_file(name, invocation);
  });
}

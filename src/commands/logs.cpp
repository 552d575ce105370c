#include <unistd.h>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "files.hpp"
#include "file_io.hpp"
#include "paths.hpp"
#include "utf8.hpp"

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

// Where a direct server's log may be, in the order looked at: its own log
// (only for a name that can be a directory), then the shared one; each as
// shown and as walked.
struct LogCandidate {
  std::string shown;
  std::vector<std::string> directories;  // under SERVER_HOME
};

std::vector<LogCandidate> log_candidates(const std::string& name) {
  std::vector<LogCandidate> candidates;
  if (is_single_path_component(name)) candidates.push_back({server_log(name), {SERVERS_DIR_NAME, name, LOGS_DIR_NAME}});
  candidates.push_back({SHARED_LOG, {LOGS_DIR_NAME}});
  return candidates;
}

// Follows the opened log: tail reads it as its standard input, so it follows
// that very file, whatever is put at its path later. On a terminal, what tail
// prints comes through the tool, which shows control characters escaped;
// anywhere else it passes unchanged.
void follow(int log_fd, const Invocation& invocation) {
  Argv argv = {"tail"};
  for (std::string& option : view_options(invocation, false)) argv.push_back(std::move(option));
  if (!isatty(STDOUT_FILENO)) {
    report_if_not_started(run_in_foreground_from(argv, log_fd));
    return;
  }
  OutputEscaper escaper;
  const RunResult result = run_in_foreground_from(argv, log_fd, [&escaper](std::string_view piece) {
    write_text(escaper.feed(piece));
    flush_output();
  });
  write_text(escaper.finish());
  report_if_not_started(result);
}

int show_log_file(const std::string& name, const Invocation& invocation) {
  say("⚠️ '" + name + "' は systemd 管理下ではありません。");
  for (const LogCandidate& candidate : log_candidates(name)) {
    const LogOpen log = open_log_for_reading(SERVER_HOME, candidate.directories, LOG_FILE_NAME);
    switch (log.outcome) {
      case LogOutcome::no_directory:
      case LogOutcome::no_file:
        continue;
      case LogOutcome::refused:
        say("❌ ログ " + escape_control(log.path) + ": " + log.reason + "。");
        return 1;
      case LogOutcome::opened:
        say("📜 ログファイル: " + escape_control(candidate.shown));
        follow(log.file.fd, invocation);
        return 0;
    }
  }
  say("⚠️ ログファイルが見つかりません。サーバーを起動してから再試行してください。");
  return 0;
}

}  // namespace

int logs_server(const Invocation& invocation) {
  const std::string& name = *invocation.name;
  return with_server(name, [&name, &invocation](const Server& server) {
    return server.systemd() ? show_journal(name, invocation) : show_log_file(name, invocation);
  });
}

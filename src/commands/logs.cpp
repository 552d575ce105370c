#include <signal.h>
#include <unistd.h>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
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

// How a follower that ran ended, as the command's status: 0 when it ended
// by itself (printing without following) or on the Ctrl+C that the tool
// let through to it, which a program may also answer by exiting with 128
// plus SIGINT's number; else 1, after one ❌ line naming it (a status other
// than 0, another signal).
int follower_end(const RunResult& result) {
  if (result.status == 0 || result.status == 128 + SIGINT) return 0;
  const ProcessEnd end = result.status > 128 ? ProcessEnd{true, result.status - 128} : ProcessEnd{false, result.status};
  say("❌ ログを表示する " + result.program + " が異常終了しました (" + process_end_text(end) + ")。");
  return 1;
}

int show_journal(const std::string& name, const Invocation& invocation) {
  if (!systemd_present(name)) return 1;
  const std::string systemd_service = unit_instance_name(name);
  say("🧭 systemd 管理サーバー '" + name + "' のログを表示中...");
  Argv argv = {"journalctl", "-u", systemd_service};
  for (std::string& option : view_options(invocation, true)) argv.push_back(std::move(option));
  AsRoot run = run_as_root_in_foreground(argv);
  if (run.result.start_error) {
    say("❌ ログの取得中にエラーが発生しました: " + start_failure_reason(run.result));
    return 0;
  }
  if (run.refused) {
    say("❌ " + failed_as_root_text("journalctl", run));
    return 1;
  }
  run.result.program = "journalctl";  // what sudo ran, and what ended so
  return follower_end(run.result);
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
// anywhere else it passes unchanged. The command's status (follower_end);
// a tail that can't be started gets the runner's diagnostic, and 0.
int follow(int log_fd, const Invocation& invocation) {
  Argv argv = {"tail"};
  for (std::string& option : view_options(invocation, false)) argv.push_back(std::move(option));
  RunResult result;
  if (!isatty(STDOUT_FILENO)) {
    result = run_in_foreground_from(argv, log_fd);
  } else {
    OutputEscaper escaper;
    result = run_in_foreground_from(argv, log_fd, [&escaper](std::string_view piece) {
      write_text(escaper.feed(piece));
      flush_output();
    });
    write_text(escaper.finish());
  }
  if (result.start_error) {
    report_if_not_started(result);
    return 0;
  }
  return follower_end(result);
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
        return follow(log.file.fd, invocation);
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

/*
 * Supplies the wording that command handlers share, and the lookup that stands between a server
 * name and the action on it. The say functions print whole lines themselves, while those returning
 * a string build a fragment for the caller to place after its own mark or inside a longer line.
 * Larger texts are assembled from smaller ones: a refused identity is worded with account names,
 * and a direct server that was not started with that refusal. Text that comes from the registry,
 * the account database or a file path is passed through escape_control in several of these
 * messages before it reaches the terminal.
 */
#include "commands/commands.hpp"

#include <pwd.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "closest_name.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"
#include "utf8.hpp"

// The registry is a local that outlives the call to act, and registry.at is reached after
// find_record has found the name, so the missing-key case goes to the refusal instead. With the
// default for unregistered, an unknown name ends in exit status 0.
int with_server(const std::string& name, const std::function<int(const Server&)>& act, int unregistered) {
  const Registry registry = load_config();
  if (find_record(registry, name)) return act(resolve_server(name, registry.at(name)));
  say_not_registered(name, registry);
  return unregistered;
}

std::string systemd_absent_text() {
  return std::string("systemd が動いていません (") + SYSTEMD_RUNTIME_DIR + " がありません)。";
}

std::string systemd_absent_refusal_text(const std::string& name) {
  return systemd_absent_text() + "systemd 管理サーバー '" + name + "' には何もしていません。";
}

// Needs two passes, since no line can be padded until the widest cell of its column is known.
// Cells of widths 2 and 5 in a first column get 3 and 0 spaces of padding, then the two-space gap.
void say_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: widths grows to the longest row seen and is not shrunk by a
    // shorter one.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    // Written as i + 1 < size rather than i < size - 1, because the unsigned subtraction would
    // wrap for an empty row. Such a row prints as an empty line.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      const size_t shown = display_width(row[i]);
      line += row[i] + std::string(shown < widths[i] ? widths[i] - shown : 0, ' ') + "  ";
    }
    say(line + (row.empty() ? std::string() : row.back()));
  }
}

void say_not_registered(const std::string& name, const Registry& registry) {
  say("❌ '" + name + "' は登録されていません。");
  std::vector<std::string_view> names;
  names.reserve(registry.size());
  // The views point into the registry's own keys, so names must not outlive the registry.
  for (const auto& entry : registry) names.push_back(entry.key());
  if (const std::optional<std::string> meant = closest_name(name, names))
    say("もしかして '" + escape_control(*meant) + "' ですか？");
}

void say_registry_needs_root() {
  say("❌ " + CONFIG_DIR + " に書き込めないため、登録を変更できません。sudo を付けて root で実行してください。");
}

std::string unusable_name_text(const std::string& name) {
  return "'" + name +
         "' は systemd のインスタンス名にそのまま使えないため、systemd 管理では起動できません"
         " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。";
}

// An empty list yields the bare prefix, so callers should have at least one pid to name.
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
  // sizeof counts the terminating NUL, giving 20 + 16 = 36 bytes; the 16 spare ones leave room for
  // a year longer than four digits.
  char text[sizeof "YYYY-MM-DD HH:MM:SS" + 16];
  if (!localtime_r(&when, &local)) return std::nullopt;
  const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // the buffer must not be read then.
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

std::string same_command_text(const std::string& name, const std::string& other) {
  return "'" + name + "' と '" + other + "' のサーバーは同じコマンドラインで起動されます。zarv が root で起動して記録したもの以外は、どちらのサーバーのプロセスか区別できず、手動サーバーの stop で両方が止まります。";
}

std::string exit_status_text(const RunResult& result) {
  return "(終了ステータス " + std::to_string(result.status) + ")。";
}

std::string failed_as_root_text(const std::string& step, const AsRoot& run) {
  if (run.refused) return step + " には root の権限が必要ですが、sudo が実行を拒否しました。";
  return step + " に失敗しました " + exit_status_text(run.result);
}

// end.number is a signal number or an exit status depending on by_signal. sigabbrev_np gives the
// name without its prefix, so 9 becomes KILL and then SIGKILL; for a number it does not know it
// returns null, and the bare number is shown.
std::string process_end_text(const ProcessEnd& end) {
  if (!end.by_signal) return "終了ステータス " + std::to_string(end.number);
  const char* abbreviation = sigabbrev_np(end.number);
  return "シグナル " + (abbreviation ? std::string("SIG") + abbreviation : std::to_string(end.number));
}

void report_if_not_started(const RunResult& result) {
  if (result.start_error) diagnose("cannot run " + result.program + ": " + start_failure_reason(result));
}

// getpwuid returns a pointer to storage that a later call may overwrite, so the name is turned
// into a string at once. That lets one message name two accounts.
std::string account_text(uid_t uid) {
  if (const passwd* entry = getpwuid(uid)) return escape_control(entry->pw_name);
  return "UID " + std::to_string(uid);
}

// The switch has no default, so a compiler can warn when a new refusal lacks a case. A value
// without one falls through to the bare path.
std::string refused_identity_text(const LaunchIdentity& identity) {
  const std::string at = escape_control(identity.step.path);
  switch (identity.refusal) {
    case LaunchIdentity::Refusal::others:
      return at + " は " + account_text(identity.step.owner) + " 以外のユーザーも変更できるため、実行しません";
    case LaunchIdentity::Refusal::two_users:
      return at + " は " + account_text(identity.step.owner) + " が、" + escape_control(identity.other_step.path) +
             " は " + account_text(identity.other_step.owner) + " が変更できるため、実行しません";
    case LaunchIdentity::Refusal::no_account:
      return at + " の所有者 (UID " + std::to_string(identity.step.owner) + ") にアカウントがないため、実行しません";
    case LaunchIdentity::Refusal::relative_interpreter:
      return at + " の #! 行のインタープリター " + escape_control(identity.interpreter) +
             " は相対パスのため、実行しません";
  }
  return at;
}

std::string not_started_text(const LaunchIdentity& identity, const std::string& name) {
  return refused_identity_text(identity) + "。手動サーバー '" + name + "' は起動していません。";
}

std::string never_at_boot_text(const std::string& name) {
  return "'" + name + "' は手動サーバーです。手動サーバーはブート時に自動起動しません。";
}

ModeWords mode_words(Mode mode) {
  switch (mode) {
    case Mode::systemd: return {"systemd", "systemd"};
    case Mode::direct: return {"手動", "direct"};
    case Mode::not_a_record: return {"-", "unknown"};
  }
  return {"-", "unknown"};
}

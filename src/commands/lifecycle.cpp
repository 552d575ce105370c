#include "commands/lifecycle.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "commands/fleet.hpp"
#include "console.hpp"
#include "control/host.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "control/unit_failure.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// Where to read what a server printed before it ended.
std::string logs_hint(const std::string& name) {
  return std::string("出力は ") + PROGRAM + " logs '" + name + "' で確認できます。";
}

// The process that holds a lock, for inside a line.
std::string holder_text(const LockHolder& holder) {
  if (holder.pid <= 0) return "別のプロセス (PID 不明)";
  return "PID " + std::to_string(holder.pid) + " (" + escape_control(holder.command) + ")";
}

// Active state "failed" with sub state "failed" gives "状態: failed (failed)"; a missing active
// state reads 不明, and a missing sub state drops the parentheses.
std::string unit_state_text(const UnitProperties& properties) {
  const std::string active = unit_property(properties, "ActiveState");
  const std::string sub = unit_property(properties, "SubState");
  return "状態: " + (active.empty() ? "不明" : active) + (sub.empty() ? "" : " (" + sub + ")");
}

// The line that marks in a direct server's log where this run's output
// begins.
// Waits up to STOP_TIMEOUT for the signalled processes to end: those still
// running then. What was said so far reaches a reader first (a script
// reading a pipe, not only a terminal), as it would before a program starts.
std::vector<pid_t> wait_for_end(const HeldProcesses& held) {
  flush_output();
  return held.still_running_after(STOP_TIMEOUT);
}

// The line that marks in a direct server's log where this run's output
// begins.
std::optional<std::string> log_marker(pid_t server) {
  const std::optional<std::string> now = local_time_text(time(nullptr));
  if (!now) return std::nullopt;
  return "==== zarv " + *now + " PID " + std::to_string(server) + " で起動 ====\n";
}

// A unit that systemd gave up on (its start limit hit, or OnFailure= run):
// `systemctl reset-failed UNIT`, after a line saying so.
bool reset_failed_unit(const std::string& unit, const UnitProperties& properties) {
  const std::string result = unit_property(properties, "Result");
  say("🧹 systemd ユニット " + unit + " は失敗状態です" + (result.empty() ? "" : " (" + result + ")") +
      "。systemctl reset-failed でリセットします...");
  return systemctl_step({"reset-failed"}, unit);
}

}  // namespace

bool systemd_present(const std::string& name) {
  if (systemd_booted()) return true;
  say("❌ " + systemd_absent_refusal_text(name));
  return false;
}

bool systemctl_step(const Argv& verb, const std::string& unit, Output output) {
  const AsRoot run = run_systemctl(verb, unit, output);
  if (run.result.status == 0) return true;
  std::string step = "systemctl";
  for (const std::string& word : verb) step += " " + word;
  say("❌ " + failed_as_root_text(step, run));
  return false;
}

// A failure of the records is no failure of the start; it only weakens
// what they give.
void warn_if_unrecorded(const RecordsResult& result) {
  if (result.outcome != RecordsResult::Outcome::failed && result.outcome != RecordsResult::Outcome::busy) return;
  say("⚠️ 起動の記録 " + RUN_DIR + " を使えません (" + result.reason + ")。");
}

LaunchLock lock_name(const std::string& name) {
  const auto waiting = [&name](const LockHolder& holder) {
    say("⏳ '" + name + "' のロックを " + holder_text(holder) + " が持っています。解放を最大 " +
        std::to_string(LOCK_WAIT.count()) + " 秒待ちます...");
    flush_output();
  };
  return LaunchLock(RUN_DIR, name, {.patience = LOCK_PATIENCE, .bound = LOCK_WAIT, .waiting = waiting});
}

bool name_locked(const LaunchLock& lock, const std::string& name, std::string_view not_done) {
  const RecordsResult& result = lock.result();
  switch (result.outcome) {
    case RecordsResult::Outcome::done:
    case RecordsResult::Outcome::not_root:
      return true;
    case RecordsResult::Outcome::busy:
      say("❌ '" + name + "' のロックは " + std::to_string(LOCK_WAIT.count()) + " 秒待っても " +
          holder_text(lock.holder().value_or(LockHolder{})) + " が持ったままです。" + std::string(not_done));
      return false;
    case RecordsResult::Outcome::failed:
      break;
  }
  say("❌ '" + name + "' のロックを取れません (" + escape_control(result.reason) + ")。" + std::string(not_done));
  return false;
}

bool still_registered(const Server& server, std::string_view not_done) {
  const Registry registry = load_config();
  const ServerRecord* current = find_record(registry, server.name);
  // The whole record is compared, not just the name, so a server registered again with other
  // settings counts as changed. The registry is read afresh for this, since the caller's copy may
  // predate the wait.
  if (current && *current == *server.record) return true;
  say("❌ '" + server.name + "' の登録は変更されたため、" + std::string(not_done));
  return false;
}

LeftoverUnit leftover_unit(const std::string& name) {
  LeftoverUnit left;
  // Returning with an empty unit makes both show_failed() and left() false, so stop_leftover_unit
  // succeeds without calling systemctl.
  if (!is_usable_instance_name(name)) return left;
  left.unit = unit_instance_name(name);
  left.use = unit_in_use(left.unit);
  return left;
}

bool stop_leftover_unit(const std::string& name, std::string_view not_done, bool unknown_is_fine) {
  // Where systemd does not run, no unit is left running, nor starts at boot.
  if (!systemd_booted()) return true;
  const LeftoverUnit left = leftover_unit(name);
  if (left.show_failed() && unknown_is_fine) {
    say("⚠️ systemctl show に失敗しました " + exit_status_text(left.use.result) + "ユニット " + left.unit +
        " が残っているか確認できません。");
    return true;
  }
  if (left.show_failed()) {
    say("❌ systemctl show に失敗しました " + exit_status_text(left.use.result) + std::string(not_done));
    return false;
  }
  if (!left.left()) return true;
  say("🛑 systemd ユニット " + left.unit + " が残っているため、停止し、自動起動を無効にします...");
  return systemctl_step({"disable", "--now"}, left.unit);
}

bool stop_leftover_launch(const Server& server, std::string_view not_done) {
  const std::optional<Launch> launch = server_processes(server, Host()).launch;
  if (!launch) return true;
  const std::string which = "以前の手動サーバー '" + server.name + "' (PID " + std::to_string(launch->pid) + ")";
  say("🛑 " + which + " を停止中...");
  HeldProcesses held;
  held.hold(launch->pid, launch->start_ticks);
  for (const auto& [pid, error] : held.terminate()) {
    say("❌ " + which + " を停止できませんでした (" + std::strerror(error) + ")。" + std::string(not_done));
    return false;
  }
  if (!wait_for_end(held).empty()) {
    say("❌ " + which + " が " + std::to_string(STOP_TIMEOUT.count()) + " 秒以内に終了しませんでした。" +
        std::string(not_done));
    return false;
  }
  return true;
}

std::optional<LaunchedServer> launch_and_record(const LaunchLock& lock, const Server& server) {
  const std::string& name = server.name;
  const DirectCommand& command = server.direct_command();
  const LoggedLaunch launch = launch_with_log(name, command, log_marker);
  switch (launch.outcome) {
    case LoggedLaunch::Outcome::started: break;
    case LoggedLaunch::Outcome::refused_identity:
      say("❌ " + not_started_text(launch.identity, name));
      return std::nullopt;
    case LoggedLaunch::Outcome::refused_log:
      say("❌ ログ " + escape_control(launch.log_path) + ": " + launch.log_reason + "。手動サーバー '" + name +
          "' は起動していません。");
      return std::nullopt;
  }
  if (launch.marker_error) {
    say("⚠️ ログ " + escape_control(server_log(name)) + " に起動の記録を書けませんでした (" +
        std::strerror(launch.marker_error) + ")。");
  }
  const LaunchedServer launched{launch.pid, launch.logged};
  if (!lock.held()) return launched;
  // The spawn returns once the server runs its own program: its command
  // line is in /proc by now, for any start that waits for the lock.
  const std::optional<unsigned long long> ticks = process_start_ticks(launched.pid);
  if (!ticks) return launched;  // already ended: the watch tells
  warn_if_unrecorded(record_launch(lock, name, {launched.pid, *ticks, direct_argv(command)}));
  return launched;
}

bool watch_launched(const Server& server, const LaunchedServer& launched) {
  const std::string& name = server.name;
  // No end within the grace period means the server is still running, which is the success case.
  const std::optional<ProcessEnd> end = end_within(launched.pid, server.direct_command().executable, START_GRACE);
  if (!end) return true;
  // A name that is not one path component never has a log directory.
  const std::string output = launched.logged       ? logs_hint(name)
                             : !can_have_log(name) ? "出力は破棄されました。"
                                                   : "出力は破棄されました (" + server_log_dir(name) +
                                                         " を作成すると残ります)。";
  say("❌ 手動サーバー '" + name + "' は起動直後に終了しました (" + process_end_text(*end) + ")。" + output);
  return false;
}

bool start_unit_and_watch(const std::string& name, const std::string& verb) {
  const std::string unit = unit_instance_name(name);
  UnitShow before = show_unit(unit, WATCH_KEYS);
  // A unit systemd gave up on refuses start and restart until it is reset.
  if (before.result.status == 0 && unit_failure(before.properties)) {
    if (!reset_failed_unit(unit, before.properties)) return false;
    before = show_unit(unit, WATCH_KEYS);
  }
  if (!systemctl_step({verb}, unit)) return false;
  const UnitWatch watch = watch_unit(unit, before.result.status == 0 ? &before.properties : nullptr, START_GRACE);
  if (watch.result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(watch.result) + "サーバーが起動したか確認できません。");
    return false;
  }
  if (!watch.ended) return true;
  const std::optional<ProcessEnd> end = main_process_end(watch.properties);
  // Restart=on-failure: systemd waits to start it again, or already has.
  const std::string active = unit_property(watch.properties, "ActiveState");
  const bool retrying = unit_property(watch.properties, "SubState") == "auto-restart" || active == "activating" ||
                        active == "active" || active == "reloading";
  say("❌ systemd サーバー '" + name + "' は起動直後に終了しました (" + (end ? process_end_text(*end) + "、" : "") +
      unit_state_text(watch.properties) + ")。" + logs_hint(name) +
      (retrying ? std::string("systemd は再起動を試み続けています (止めるには ") + PROGRAM + " stop '" + name + "')。"
                : ""));
  return false;
}

bool ports_free(const Server& server, bool leftover_ends, std::string_view not_done) {
  const Registry registry = load_config();
  std::vector<Server> servers = resolve_servers(registry);
  const Host host(fleet_units(servers, {"ControlGroup"}));
  const Fleet fleet = observe(std::move(servers), host, Gather::ports);
  const auto seen = std::find_if(fleet.observed.begin(), fleet.observed.end(),
                                 [&server](const Observed& each) { return each.server->name == server.name; });
  if (seen == fleet.observed.end()) return true;
  const std::optional<std::string> taken = port_taken_text(seen->ports, !leftover_ends);
  if (!taken) return true;
  const bool leftover = !leftover_ends && std::any_of(seen->ports.begin(), seen->ports.end(), [](const PortState& state) {
    return state.held_by == HeldBy::leftover;
  });
  say("❌ ポート " + *taken + "。" +
      (leftover ? std::string(PROGRAM) + " stop '" + server.name + "' で以前の登録のサーバーを停止できます。" : "") +
      std::string(not_done));
  return false;
}

std::vector<pid_t> running_now(const Server& server) { return server_processes(server, Host()).server; }

DirectTargets direct_targets(const Server& server) {
  const Host host;
  DirectTargets targets;
  targets.processes = server_processes(server, host);
  for (const pid_t pid : targets.processes.server) {
    if (const std::optional<unsigned long long> ticks = host.start_ticks(pid)) targets.started.emplace(pid, *ticks);
  }
  return targets;
}

bool stop_direct_and_wait(const Server& server, const DirectTargets& targets, std::string_view not_done) {
  const std::string& name = server.name;
  // Held before they are signalled, each only while it is the process that
  // was seen: one that ended meanwhile, or whose ID another process got, is
  // neither signalled nor waited for. A unit's server is systemd's to stop
  // and to restart: not among them.
  HeldProcesses held;
  for (const auto& [pid, ticks] : targets.started) held.hold(pid, ticks);
  for (const auto& [pid, error] : held.terminate()) {
    say("❌ 手動サーバー '" + name + "' (PID " + std::to_string(pid) + ") を停止できませんでした (" +
        std::strerror(error) + ")。" + std::string(not_done));
    return false;
  }
  if (const std::vector<pid_t> left = wait_for_end(held); !left.empty()) {
    say("❌ 手動サーバー '" + name + "' が " + std::to_string(STOP_TIMEOUT.count()) + " 秒以内に終了しませんでした (" +
        pid_list_text(left) + ")。" + std::string(not_done));
    return false;
  }
  return true;
}

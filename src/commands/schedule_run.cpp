// The run that a schedule's timer starts: zarv-ACTION@NAME.service runs
// `zarv schedule --run -- NAME ACTION`, and what it prints goes to the
// journal of that service.

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "commands/schedule.hpp"
#include "console.hpp"
#include "control/launches.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

constexpr std::string_view NOT_STARTED = "新しく起動していません。";

std::string systemd_server(const std::string& name) { return "systemd サーバー '" + name + "'"; }
std::string direct_server(const std::string& name) { return "手動サーバー '" + name + "'"; }

// The unit's ActiveState and SubState, or nothing after one ❌ line when
// systemd could not be asked.
std::optional<UnitProperties> unit_state(const Server& server) {
  const UnitShow shown = show_unit(server.unit(), {"ActiveState", "SubState"});
  if (shown.result.status == 0) return shown.properties;
  say("❌ systemctl show に失敗しました " + exit_status_text(shown.result) + "何もしていません。");
  return std::nullopt;
}

std::string state_text(const UnitProperties& unit) {
  const std::string active = unit_property(unit, "ActiveState");
  const std::string sub = unit_property(unit, "SubState");
  return (active.empty() ? std::string("不明") : active) + (sub.empty() ? "" : " (" + sub + ")");
}

// A restart only of a server that runs: one stopped for maintenance, failed,
// or being started (systemd waiting to restart it after a crash, say) is
// left as it is. try-restart does nothing either should it stop meanwhile.
int restart_systemd(const Server& server) {
  const std::string& name = server.name;
  const std::optional<UnitProperties> unit = unit_state(server);
  if (!unit) return 1;
  if (!unit_running(*unit)) {
    say("⏰ 予定の再起動: " + systemd_server(name) + " は稼働していないため、再起動しません (状態: " + state_text(*unit) + ")。");
    return 0;
  }
  say("🔄 予定の再起動: " + systemd_server(name) + " を再起動します...");
  if (!ports_free(server, true, NOT_STARTED)) return 1;
  // A server left by an earlier direct registration holds the ports.
  if (!stop_leftover_launch(server, NOT_STARTED)) return 1;
  if (!start_unit_and_watch(name, "try-restart")) return 1;
  say("✅ 再起動要求を systemd に送信しました。");
  return 0;
}

int restart_direct(const LaunchLock& lock, const Server& server) {
  const std::string& name = server.name;
  const DirectTargets targets = direct_targets(server);
  if (targets.processes.server.empty()) {
    say("⏰ 予定の再起動: " + direct_server(name) + " は稼働していないため、再起動しません。");
    return 0;
  }
  say("🔄 予定の再起動: " + direct_server(name) + " を再起動中...");
  if (!ports_free(server, true, "再起動していません。")) return 1;
  if (!stop_direct_and_wait(server, targets, NOT_STARTED) || !stop_leftover_unit(name, NOT_STARTED)) return 1;
  const std::optional<LaunchedServer> launched = launch_and_record(lock, server);
  if (!launched || !watch_launched(server, *launched)) return 1;
  say("✅ 手動サーバーを再起動しました。");
  return 0;
}

// Unlike `zarv start`, the unit is not enabled: a scheduled start leaves
// the boot start as it is.
int start_systemd(const Server& server) {
  const std::string& name = server.name;
  const std::optional<UnitProperties> unit = unit_state(server);
  if (!unit) return 1;
  if (unit_running(*unit)) {
    say("⏰ 予定の起動: " + systemd_server(name) + " はすでに稼働しています。");
    return 0;
  }
  say("🚀 予定の起動: " + systemd_server(name) + " を起動します (ブート時の自動起動は変えません)...");
  if (!ports_free(server, false, "起動していません。")) return 1;
  if (!start_unit_and_watch(name, "start")) return 1;
  say("✅ 起動要求を systemd に送信しました。");
  return 0;
}

int start_direct(const LaunchLock& lock, const Server& server) {
  const std::string& name = server.name;
  // A second copy would fight the first for its ports, and stop would end both.
  if (const std::vector<pid_t> running = running_now(server); !running.empty()) {
    say("⏰ 予定の起動: " + direct_server(name) + " はすでに起動しています (" + pid_list_text(running) + ")。");
    return 0;
  }
  say("🚀 予定の起動: " + direct_server(name) + " を起動中...");
  if (!ports_free(server, false, "起動していません。")) return 1;
  const std::optional<LaunchedServer> launched = launch_and_record(lock, server);
  if (!launched || !watch_launched(server, *launched)) return 1;
  say("✅ 手動サーバーを起動しました。");
  return 0;
}

int stop_systemd(const Server& server) {
  say("🛑 予定の停止: " + systemd_server(server.name) + " を停止します...");
  if (!systemctl_step({"stop"}, server.unit()) || !stop_leftover_launch(server, "")) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const Server& server) {
  say("🛑 予定の停止: " + direct_server(server.name) + " を停止中...");
  if (!stop_direct_and_wait(server, direct_targets(server)) || !stop_leftover_unit(server.name, "", true)) return 1;
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

int run_scheduled(const std::string& name, ScheduledAction action) {
  // The name's lock, held throughout: no start, restart or remove of the
  // name by hand runs meanwhile, and a remove that came first has taken the
  // registration away.
  const LaunchLock lock = lock_name(name);
  const std::string what = std::string("予定の ") + action_word(action);
  if (!name_locked(lock, name, what + " は行いません。")) return 1;
  const Registry registry = load_config();
  const boost::json::value* value = registry.if_contains(name);
  if (!value) {
    say("❌ '" + name + "' は登録されていないため、" + what + " は行いません。");
    return 1;
  }
  const Server server = resolve_server(name, *value);
  if (is_broken(server)) {
    say("❌ '" + name + "' の登録内容が不完全なため、" + what + " は行いません。");
    return 1;
  }
  if (server.systemd() && !server.usable_name) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  switch (action) {
    case ScheduledAction::restart: return server.systemd() ? restart_systemd(server) : restart_direct(lock, server);
    case ScheduledAction::start: return server.systemd() ? start_systemd(server) : start_direct(lock, server);
    case ScheduledAction::stop: return server.systemd() ? stop_systemd(server) : stop_direct(server);
  }
  return 1;
}

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

constexpr std::string_view NOT_STARTED = "新しく起動していません。";

int restart_systemd(const Server& server) {
  const std::string& name = server.name;
  if (!server.usable_name) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  if (!systemd_present(name)) return 1;
  say("🔄 systemd サーバー '" + name + "' を再起動します...");
  if (!ports_free(server, true, NOT_STARTED)) return 1;
  // A server left by an earlier direct registration holds the ports.
  if (!stop_leftover_launch(server, NOT_STARTED)) return 1;
  if (!start_unit_and_watch(name, "restart")) return 1;
  say("✅ 再起動要求を systemd に送信しました。");
  return 0;
}

int restart_direct(const Server& server) {
  const std::string& name = server.name;
  say("🔄 手動サーバー '" + name + "' を再起動中...");
  server.direct_command();  // a record that lacks a member runs nothing
  std::optional<LaunchedServer> launched;
  bool was_running = false;
  {
    const LaunchLock lock = lock_name(name);
    if (!name_locked(lock, name, "再起動していません。")) return 1;
    if (!still_registered(server, "再起動していません。")) return 1;
    // A port that another process holds would end the new server at once:
    // the running one is not stopped for nothing.
    if (!ports_free(server, true, "再起動していません。")) return 1;
    const DirectTargets targets = direct_targets(server);
    was_running = !targets.processes.server.empty();
    if (!stop_direct_and_wait(server, targets, NOT_STARTED) || !stop_leftover_unit(name, NOT_STARTED)) return 1;
    launched = launch_and_record(lock, server);
  }
  if (!launched || !watch_launched(server, *launched)) return 1;
  say(was_running ? "✅ 手動サーバーを再起動しました。" : "✅ 手動サーバーは稼働していなかったため、起動しました。");
  return 0;
}

}  // namespace

int restart_server(const Invocation& invocation) {
  return with_server(*invocation.name, [](const Server& server) {
    return server.systemd() ? restart_systemd(server) : restart_direct(server);
  });
}

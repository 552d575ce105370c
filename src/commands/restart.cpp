#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

constexpr std::string_view NOT_STARTED = "新しく起動していません。";

int restart_systemd(const std::string& name) {
  if (!is_usable_instance_name(name)) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  say("🔄 systemd サーバー '" + name + "' を再起動します...");
  // A server left by an earlier direct registration holds the ports.
  if (!stop_leftover_launch(name, NOT_STARTED)) return 1;
  if (!start_unit_and_watch(name, "restart")) return 1;
  say("✅ 再起動要求を systemd に送信しました。");
  return 0;
}

int restart_direct(const std::string& name, const ServerRecord& record) {
  say("🔄 手動サーバー '" + name + "' を再起動中...");
  const DirectCommand command = direct_command(record);
  std::optional<LaunchedServer> server;
  bool was_running = false;
  {
    const LaunchLock lock(RUN_DIR, name);
    warn_if_unrecorded(lock.result());
    if (!still_registered(name, record, "再起動していません。")) return 1;
    was_running = !server_processes(name, command).empty();
    if (!stop_direct_and_wait(name, command, NOT_STARTED) || !stop_leftover_unit(name, NOT_STARTED)) return 1;
    server = launch_and_record(lock, name, command);
  }
  if (!server || !watch_launched(name, command, *server)) return 1;
  say(was_running ? "✅ 手動サーバーを再起動しました。" : "✅ 手動サーバーは稼働していなかったため、起動しました。");
  return 0;
}

}  // namespace

int restart_server(const Invocation& invocation) {
  return by_mode(*invocation.name, restart_systemd, restart_direct);
}

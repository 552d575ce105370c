/*
 * Starts one registered server by hand, as a systemd unit or as a directly launched process,
 * depending on the record's mode. Both paths check the ports before starting anything, then watch
 * the new server, and return 1 when a step fails.
 */
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

int start_systemd(const Server& server) {
  const std::string& name = server.name;
  if (!server.usable_name) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  if (!systemd_present(name)) return 1;
  const std::string service_name = server.unit();
  say("🚀 systemd サーバー '" + name + "' を起動します...");
  if (!ports_free(server, false, "起動していません。")) return 1;
  // Enabling comes before the start, so a start that fails still leaves the unit enabled for boot.
  if (!systemctl_step({"enable"}, service_name, Output::discarded)) return 1;
  if (!start_unit_and_watch(name, "start")) return 1;
  say("✅ 起動要求を systemd に送信しました。");
  return 0;
}

int start_direct(const Server& server) {
  const std::string& name = server.name;
  say("🚀 手動サーバー '" + name + "' を起動中...");
  server.direct_command();  // a record that lacks a member runs nothing
  // Declared outside the block so that it outlives the lock, which is released before
  // watch_launched runs.
  std::optional<LaunchedServer> launched;
  {
    const LaunchLock lock = lock_name(name);
    if (!name_locked(lock, name, "起動していません。")) return 1;
    // The server was resolved before the lock was taken, so a remove may have come in between.
    if (!still_registered(server, "起動していません。")) return 1;
    // A second copy would fight the first for its ports, and stop would end both.
    if (const std::vector<pid_t> running = running_now(server); !running.empty()) {
      say("⚠️ 手動サーバー '" + name + "' はすでに起動しています (" + pid_list_text(running) + ")。");
      return 0;
    }
    if (!ports_free(server, false, "起動していません。")) return 1;
    launched = launch_and_record(lock, server);
  }
  if (!launched || !watch_launched(server, *launched)) return 1;
  say("✅ 手動サーバーを起動しました。");
  return 0;
}

}  // namespace

int start_server(const Invocation& invocation) {
  return with_server(*invocation.name, [](const Server& server) {
    return server.systemd() ? start_systemd(server) : start_direct(server);
  });
}

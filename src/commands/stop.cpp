/*
 * Stops one named server, through systemd or as a direct launch depending on its record, and then
 * clears what the other way of starting may have left. The first step that fails ends the command
 * with 1.
 */
#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"

namespace {

int stop_systemd(const Server& server) {
  const std::string& name = server.name;
  if (!systemd_present(name)) return 1;
  const std::string service_name = unit_instance_name(name);
  say("🛑 systemd サーバー '" + name + "' を停止します...");
  if (!systemctl_step({"stop"}, service_name)) return 1;
  if (!stop_leftover_launch(server, "")) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const Server& server) {
  say("🛑 手動サーバー '" + server.name + "' を停止中...");
  server.direct_command();  // a record that lacks a member names no server to stop
  // The || short-circuits, so the leftover unit is not touched until the direct stop has
  // succeeded.
  if (!stop_direct_and_wait(server, direct_targets(server)) || !stop_leftover_unit(server.name, "", true)) return 1;
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

int stop_server(const Invocation& invocation) {
  return with_server(*invocation.name, [](const Server& server) {
    return server.systemd() ? stop_systemd(server) : stop_direct(server);
  });
}

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"

namespace {

int stop_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🛑 systemd サーバー '" + name + "' を停止します...");
  if (!systemctl_step({"stop"}, service_name)) return 1;
  if (!stop_leftover_launch(name, "")) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const std::string& name, const ServerRecord& record) {
  say("🛑 手動サーバー '" + name + "' を停止中...");
  if (!stop_direct_and_wait(name, direct_command(record)) || !stop_leftover_unit(name, "", true)) return 1;
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

int stop_server(const Invocation& invocation) {
  return by_mode(*invocation.name, stop_systemd, stop_direct);
}

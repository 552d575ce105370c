#include "commands/commands.hpp"
#include "console.hpp"
#include "control/direct_server.hpp"
#include "control/runner.hpp"
#include "control/systemd.hpp"

namespace {

int stop_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🛑 systemd サーバー '" + name + "' を停止します...");
  if (!run_systemctl("stop", service_name)) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const std::string& name, const ServerRecord& record) {
  say("🛑 手動サーバー '" + name + "' を停止中...");
  const Argv command = direct_command(record);
  const std::string pattern = direct_stop_pattern(command[0], command[2], command[4]);
  // No matching process is not an error: the server was not running.
  started(run_in_foreground({"pkill", "-f", "--", pattern}));
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

int stop_server(const ServerName& name) {
  return with_registered(*name, [&name](const ServerRecord& record) {
    return is_systemd_managed(record) ? stop_systemd(*name) : stop_direct(*name, record);
  });
}

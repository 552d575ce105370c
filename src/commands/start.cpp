#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

int start_systemd(const std::string& name) {
  if (!is_usable_instance_name(name)) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  const std::string service_name = unit_instance_name(name);
  say("🚀 systemd サーバー '" + name + "' を起動します...");
  if (!systemctl_step({"enable"}, service_name, Output::discarded)) return 1;
  if (!start_unit_and_watch(name, "start")) return 1;
  say("✅ 起動要求を systemd に送信しました。");
  return 0;
}

int start_direct(const std::string& name, const ServerRecord& record) {
  say("🚀 手動サーバー '" + name + "' を起動中...");
  const DirectCommand command = direct_command(record);
  std::optional<LaunchedServer> server;
  {
    const LaunchLock lock(RUN_DIR, name);
    warn_if_unrecorded(lock.result());
    if (!still_registered(name, record, "起動していません。")) return 1;
    // A second copy would fight the first for its ports, and stop would end both.
    if (const std::vector<pid_t> running = server_processes(name, command); !running.empty()) {
      say("⚠️ 手動サーバー '" + name + "' はすでに起動しています (" + pid_list_text(running) + ")。");
      return 0;
    }
    server = launch_and_record(lock, name, command);
  }
  if (!server || !watch_launched(name, command, *server)) return 1;
  say("✅ 手動サーバーを起動しました。");
  return 0;
}

}  // namespace

int start_server(const Invocation& invocation) {
  return by_mode(*invocation.name, start_systemd, start_direct);
}

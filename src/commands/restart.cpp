#include <chrono>
#include <thread>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"

namespace {

// How long a direct server gets to end after SIGTERM before restart gives up.
constexpr std::chrono::seconds STOP_TIMEOUT{10};
constexpr std::chrono::milliseconds POLL_INTERVAL{100};

int restart_systemd(const std::string& name) {
  if (!is_usable_instance_name(name)) {
    say("❌ " + unusable_name_text(name));
    return 1;
  }
  say("🔄 systemd サーバー '" + name + "' を再起動します...");
  if (!systemctl_step({"restart"}, unit_instance_name(name))) return 1;
  say("✅ 再起動要求を systemd に送信しました。");
  return 0;
}

// The processes of `pids` that are still running once they have had
// STOP_TIMEOUT to end.
std::vector<pid_t> still_running_after_timeout(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
  std::vector<pid_t> running = pids;
  for (;;) {
    std::erase_if(running, [](pid_t pid) { return !is_running(pid); });
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

int restart_direct(const std::string& name, const ServerRecord& record) {
  say("🔄 手動サーバー '" + name + "' を再起動中...");
  const DirectCommand command = direct_command(record);
  const std::vector<pid_t> old = find_processes(direct_stop_pattern(command));
  if (const StopResult result = stop_direct_server(command); !result.stopped) {
    say_stop_failed(name, result);
    return 1;
  }
  if (const std::vector<pid_t> left = still_running_after_timeout(old); !left.empty()) {
    say("❌ 手動サーバー '" + name + "' が " + std::to_string(STOP_TIMEOUT.count()) + " 秒以内に終了しませんでした (" +
        pid_list_text(left) + ")。新しく起動していません。");
    return 1;
  }
  launch_marked(name, command);
  say("✅ 手動サーバーを再起動しました。");
  return 0;
}

}  // namespace

int restart_server(const Invocation& invocation) {
  return by_mode(*invocation.name, restart_systemd, restart_direct);
}

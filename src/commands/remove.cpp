#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "commands/schedule.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

namespace {

constexpr std::string_view NOT_REMOVED = "登録は削除していません。";

// Stops the server so that nothing keeps running, or comes back at boot,
// without its registration.
bool stop_for_removal(const Server& server) {
  const std::string& name = server.name;
  if (server.systemd()) {
    if (server.usable_name && !systemd_present(name)) return false;
    if (!stop_leftover_launch(server, NOT_REMOVED)) return false;
    // No unit of a name systemd does not take can exist: nothing to ask it.
    if (!server.usable_name) {
      say("⚠️ " + unusable_name_text(name) + "systemd には何もしません。");
      return true;
    }
    say("🛑 systemd サーバー '" + name + "' を停止し、自動起動を無効にします...");
    return systemctl_step({"disable", "--now"}, server.unit());
  }
  say("🛑 手動サーバー '" + name + "' を停止中...");
  // A unit left by an earlier systemd registration would bring a server
  // back at boot that nothing registered owns: it is stopped and disabled too.
  return stop_direct_and_wait(server, direct_targets(server), NOT_REMOVED) && stop_leftover_unit(name, NOT_REMOVED);
}

}  // namespace

int remove_server(const Invocation& invocation) {
  const std::string& name = *invocation.name;
  if (!may_change_registry()) {
    say_registry_needs_root();
    return 1;
  }
  const Registry asked = load_config();
  const boost::json::value* record = asked.if_contains(name);
  if (!record) {
    say_not_registered(name, asked);
    return 0;
  }
  if (!invocation.yes && !ask_yes("'" + name + "' の登録を削除しますか？ (y/N) >> ")) {
    say("削除を取りやめました。何も変更していません。");
    return 0;
  }
  // No start or restart of this name launches meanwhile: once the record is
  // gone, nothing of it runs. Taken first, so that registrations of other
  // names go on while this waits for it.
  const LaunchLock launching = lock_name(name);
  if (!name_locked(launching, name, NOT_REMOVED)) return 1;
  // Only what the answer was about is removed: a record registered again
  // meanwhile stays, and so does its server.
  const RegistryLock lock;
  Registry registry = load_config();
  const boost::json::value* current = registry.if_contains(name);
  if (!current || *current != *record) {
    say("❌ '" + name + "' の登録は確認の後に変更されたため、削除していません。");
    return 1;
  }
  // First the name's timers: none may fire once its server is stopped.
  if (!take_down_schedules(name, NOT_REMOVED)) return 1;
  // A record that no server can be found by (no JSON object, a direct
  // record that lacks a member of its command line) can still be removed.
  if (const Server server = resolve_server(name, *current); !server.record || (server.direct() && !server.runs)) {
    say("⚠️ '" + name + "' の登録内容が不完全なため、サーバーの停止は行いません。");
  } else if (!stop_for_removal(server)) {
    return 1;
  }
  erase_record(registry, name);
  save_config(registry);
  say("✅ '" + name + "' の登録を削除しました。");
  return 0;
}

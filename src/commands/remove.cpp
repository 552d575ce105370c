#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/systemd.hpp"

namespace {

// A unit of the same name left enabled or running by an earlier systemd
// registration would bring a server back at boot that nothing registered
// owns: it is stopped and disabled too.
bool stop_leftover_unit(const std::string& name) {
  if (!is_usable_instance_name(name)) return true;  // no unit of this name can exist
  const std::string unit = unit_instance_name(name);
  const UnitUse use = unit_in_use(unit);
  if (use.result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(use.result) + "登録は削除していません。");
    return false;
  }
  if (!use.enabled && !use.active) return true;
  say("🛑 systemd ユニット " + unit + " が残っているため、停止し、自動起動を無効にします...");
  return systemctl_step({"disable", "--now"}, unit);
}

// Stops the server so that nothing keeps running, or comes back at boot,
// without its registration.
bool stop_for_removal(const std::string& name, const ServerRecord& record) {
  if (is_systemd_managed(record)) {
    say("🛑 systemd サーバー '" + name + "' を停止し、自動起動を無効にします...");
    return systemctl_step({"disable", "--now"}, unit_instance_name(name));
  }
  say("🛑 手動サーバー '" + name + "' を停止中...");
  return stop_direct_and_wait(name, direct_command(record), "登録は削除していません。") && stop_leftover_unit(name);
}

void remove_record(const std::string& name) {
  const RegistryLock lock;
  Registry registry = load_config();
  erase_record(registry, name);
  save_config(registry);
}

}  // namespace

int remove_server(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  return with_registered(*name, [&name](const ServerRecord& record) {
    if (!ask_yes("'" + *name + "' の登録を削除しますか？ (y/N) >> ")) {
      say("削除を取りやめました。何も変更していません。");
      return 0;
    }
    if (!stop_for_removal(*name, record)) return 1;
    remove_record(*name);
    say("✅ '" + *name + "' の登録を削除しました。");
    return 0;
  });
}

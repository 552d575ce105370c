// enable and disable: whether systemd starts a systemd-managed server's unit
// at boot, with `sudo systemctl enable|disable UNIT`. Both rows are one verb
// with its two directions.

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"

namespace {

// 0 after a ✅ line saying which holds now, else 1 after one ❌ line (a
// direct server, which nothing starts at boot; a name systemd can't take;
// systemctl failing). A name that is not registered gets the usual refusal,
// and 0.
int change_boot_start(const std::string& name, bool at_boot) {
  return with_server(name, [&name, at_boot](const Server& server) {
    if (!server.systemd()) {
      say("❌ " + never_at_boot_text(name));
      return 1;
    }
    if (!server.usable_name) {
      say("❌ " + unusable_name_text(name));
      return 1;
    }
    if (!systemd_present(name)) return 1;
    if (!systemctl_step({at_boot ? "enable" : "disable"}, server.unit(), Output::discarded)) return 1;
    say("✅ systemd サーバー '" + name + (at_boot ? "' はブート時に自動起動します。" : "' はブート時に自動起動しません。"));
    return 0;
  });
}

}  // namespace

int enable_server(const Invocation& invocation) { return change_boot_start(*invocation.name, true); }

int disable_server(const Invocation& invocation) { return change_boot_start(*invocation.name, false); }

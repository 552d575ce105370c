#include "commands/commands.hpp"
#include "console.hpp"

namespace {

void list_server(const std::string& name, const boost::json::value& value) {
  say(" - " + name);
  const ServerRecord& record = as_record(name, value);
  say("    CFG: " + record_member(record, "cfg"));
  say("    ENTRY: " + record_member(record, "entry"));
  say("    AC: " + record_member(record, "acServer"));
  say(is_systemd_managed(record) ? "    systemd管理: はい" : "    systemd管理: いいえ");
  say("");
}

}  // namespace

int list_servers(const ServerName&) {
  const Registry registry = load_config();
  if (registry.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  say("登録済みサーバー一覧:\n");
  for (const auto& member : registry) list_server(member.key(), member.value());
  return 0;
}

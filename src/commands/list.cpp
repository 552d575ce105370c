#include "commands/commands.hpp"
#include "console.hpp"

namespace {

void list_server(const std::string& name, const boost::json::value& value) {
  say(" - " + name);
  say_settings(as_record(name, value));
  say("");
}

}  // namespace

int list_servers(const Invocation&) {
  const Registry registry = load_config();
  if (registry.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  say("登録済みサーバー一覧:\n");
  for (const auto& member : registry) list_server(member.key(), member.value());
  return 0;
}

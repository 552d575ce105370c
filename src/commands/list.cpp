#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "console.hpp"

namespace {

void list_server(const std::string& name, const boost::json::value& value) {
  say(" - " + name);
  say_settings(as_record(name, value));
  say("");
}

// A member as the JSON listing gives it: its value as stored, or null when
// the record lacks it (or is no JSON object at all).
boost::json::value json_member(const boost::json::value& value, std::string_view key) {
  const boost::json::value* member = value.is_object() ? value.get_object().if_contains(key) : nullptr;
  return member ? *member : boost::json::value(nullptr);
}

// The listing as one JSON document. Unlike the text listing it never fails
// on a record: what is missing is null.
void print_json_listing(const Registry& registry) {
  boost::json::array servers;
  servers.reserve(registry.size());
  for (const auto& member : registry) {
    const boost::json::value& value = member.value();
    servers.push_back(boost::json::object{
        {"name", member.key()},
        {"cfg", json_member(value, KEY_CFG)},
        {"entry", json_member(value, KEY_ENTRY)},
        {"acServer", json_member(value, KEY_ACSERVER)},
        {"systemd_managed", mode_of(value) == Mode::systemd},
    });
  }
  // Every value here is the registry's own: names and members as read.
  print_json(boost::json::object{{"servers", std::move(servers)}}, BigIntegers::marked);
}

}  // namespace

int list_servers(const Invocation& invocation) {
  const Registry registry = load_config();
  if (invocation.json) {
    print_json_listing(registry);
    return 0;
  }
  if (registry.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  say("登録済みサーバー一覧:\n");
  for (const auto& member : registry) list_server(member.key(), member.value());
  return 0;
}

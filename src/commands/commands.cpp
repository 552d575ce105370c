#include "commands/commands.hpp"

#include "console.hpp"

int with_registered(const std::string& name, const std::function<int(const ServerRecord&)>& act, int unregistered) {
  const Registry registry = load_config();
  const ServerRecord* record = find_record(registry, name);
  if (record) return act(*record);
  say("❌ '" + name + "' は登録されていません。");
  return unregistered;
}

#include "commands/commands.hpp"

#include "console.hpp"

int with_registered(const std::string& name, const std::function<int(const ServerRecord&)>& act, int unregistered) {
  const Registry registry = load_config();
  const ServerRecord* record = find_record(registry, name);
  if (record) return act(*record);
  say_not_registered(name);
  return unregistered;
}

void say_not_registered(const std::string& name) { say("❌ '" + name + "' は登録されていません。"); }

int by_mode(const std::string& name, SystemdAction systemd, DirectAction direct) {
  return with_registered(name, [&name, systemd, direct](const ServerRecord& record) {
    return is_systemd_managed(record) ? systemd(name) : direct(name, record);
  });
}

std::string unusable_name_text(const std::string& name) {
  return "'" + name +
         "' は systemd のインスタンス名にそのまま使えないため、systemd 管理では起動できません"
         " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。";
}

std::string pid_list_text(const std::vector<pid_t>& pids) {
  std::string text = "PID ";
  for (size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
  return text;
}

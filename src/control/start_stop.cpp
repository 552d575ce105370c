#include "control/start_stop.hpp"

#include "commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"
#include "control/unit_template.hpp"
#include "failure.hpp"
#include "registry/registry.hpp"

namespace {

constexpr std::string_view REGEX_SPECIALS = "\\^$.|?*+()[]{}";

std::string escape_regex(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (REGEX_SPECIALS.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Argv direct_command(const ServerRecord& record) {
  return {record_member(record, "acServer"), "-c", record_member(record, "cfg"), "-e",
          record_member(record, "entry")};
}

int start_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🚀 systemd サーバー '" + name + "' を起動します...");
  if (!run_systemctl("enable", service_name, true)) return 1;
  if (!run_systemctl("start", service_name)) return 1;
  say("✅ 起動要求を systemd に送信しました。");
  return 0;
}

int start_direct(const std::string& name, const ServerRecord& record) {
  say("🚀 手動サーバー '" + name + "' を起動中...");
  start_unwaited(direct_command(record));
  say("✅ 手動サーバーを起動しました。");
  return 0;
}

int stop_systemd(const std::string& name) {
  const std::string service_name = unit_instance_name(name);
  say("🛑 systemd サーバー '" + name + "' を停止します...");
  if (!run_systemctl("stop", service_name)) return 1;
  say("✅ 停止要求を systemd に送信しました。");
  return 0;
}

int stop_direct(const std::string& name, const ServerRecord& record) {
  say("🛑 手動サーバー '" + name + "' を停止中...");
  const Argv command = direct_command(record);
  const std::string pattern = direct_stop_pattern(command[0], command[2], command[4]);
  // No matching process is not an error: the server was not running.
  if (std::optional<StartFailure> failure = run_in_foreground({"pkill", "-f", "--", pattern})) {
    throw Failure("cannot run pkill: " + failure->reason);
  }
  say("✅ 手動サーバーを停止しました。");
  return 0;
}

}  // namespace

std::string direct_stop_pattern(const std::string& ac_server, const std::string& cfg, const std::string& entry) {
  return "(^| )" + escape_regex(ac_server + " -c " + cfg + " -e " + entry) + "$";
}

int start_server(const std::string& name) {
  const Registry registry = load_config();
  const ServerRecord* record = find_registered(registry, name);
  if (!record) return 0;
  return is_systemd_managed(*record) ? start_systemd(name) : start_direct(name, *record);
}

int stop_server(const std::string& name) {
  const Registry registry = load_config();
  const ServerRecord* record = find_registered(registry, name);
  if (!record) return 0;
  return is_systemd_managed(*record) ? stop_systemd(name) : stop_direct(name, *record);
}

#include "commands/lifecycle.hpp"

#include <algorithm>
#include <cstring>

#include "console.hpp"
#include "control/processes.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"
#include "program.hpp"

namespace {

// Where to read what a server printed before it ended.
std::string logs_hint(const std::string& name) {
  return std::string("出力は ") + PROGRAM + " logs '" + name + "' で確認できます。";
}

std::string unit_state_text(const UnitProperties& properties) {
  const std::string active = unit_property(properties, "ActiveState");
  const std::string sub = unit_property(properties, "SubState");
  return "状態: " + (active.empty() ? "不明" : active) + (sub.empty() ? "" : " (" + sub + ")");
}

}  // namespace

// A failure of the records is no failure of the start; it only weakens
// what they give.
void warn_if_unrecorded(const RecordsResult& result) {
  if (result.outcome != RecordsResult::Outcome::failed) return;
  say("⚠️ 起動の記録 " + RUN_DIR + " を使えません (" + result.reason + ")。");
}

bool in_template_unit(pid_t pid) { return !unit_of_process(pid, UNIT_PREFIX, UNIT_SUFFIX).empty(); }

bool still_registered(const std::string& name, const ServerRecord& record, std::string_view not_done) {
  const Registry registry = load_config();
  const ServerRecord* current = find_record(registry, name);
  if (current && *current == record) return true;
  say("❌ '" + name + "' の登録は変更されたため、" + std::string(not_done));
  return false;
}

std::vector<pid_t> server_processes(const std::string& name, const DirectCommand& command) {
  std::vector<pid_t> found = find_server_processes(direct_stop_pattern(command), command.executable);
  std::erase_if(found, in_template_unit);
  if (const std::optional<Launch> launch = live_launch(RUN_DIR, name)) {
    if (std::find(found.begin(), found.end(), launch->pid) == found.end()) {
      found.push_back(launch->pid);
      std::sort(found.begin(), found.end());
    }
  }
  return found;
}

std::vector<pid_t> NameProcesses::all() const {
  std::vector<pid_t> both = server;
  both.insert(both.end(), leftover.begin(), leftover.end());
  std::sort(both.begin(), both.end());
  both.erase(std::unique(both.begin(), both.end()), both.end());
  return both;
}

std::optional<Launch> leftover_launch(const std::string& name) {
  std::optional<Launch> launch = live_launch(RUN_DIR, name);
  if (launch && in_template_unit(launch->pid)) return std::nullopt;
  return launch;
}

UnitGroups unit_groups(const std::vector<std::string>& units) {
  UnitGroups groups;
  if (units.empty()) return groups;
  const UnitsShow show = show_units(units, {"ControlGroup"});
  if (show.result.status != 0) return groups;
  for (size_t i = 0; i < units.size(); ++i) groups[units[i]] = unit_property(show.units[i], "ControlGroup");
  return groups;
}

UnitGroups registry_unit_groups(const Registry& registry) {
  std::vector<std::string> units;
  for (const auto& member : registry) {
    const bool managed = member.value().is_object() && is_systemd_managed(member.value().get_object());
    if (managed && is_usable_instance_name(member.key())) units.push_back(unit_instance_name(member.key()));
  }
  return unit_groups(units);
}

NameProcesses name_processes(const std::string& name, const boost::json::value& value, const UnitGroups& groups) {
  NameProcesses found;
  if (!value.is_object()) return found;
  const ServerRecord& record = value.get_object();
  // The processes of the name's unit: those of its exact control group.
  std::vector<pid_t> in_unit;
  if (is_usable_instance_name(name)) {
    if (const auto group = groups.find(unit_instance_name(name)); group != groups.end()) {
      in_unit = find_control_group_processes(group->second);
    }
  }
  if (is_systemd_managed(record)) {
    found.server = std::move(in_unit);
    if (const std::optional<Launch> launch = leftover_launch(name)) found.leftover.push_back(launch->pid);
    return found;
  }
  if (!has_direct_command(record)) return found;
  found.server = server_processes(name, direct_command(record));
  found.leftover = std::move(in_unit);
  return found;
}

LeftoverUnit leftover_unit(const std::string& name) {
  LeftoverUnit left;
  if (!is_usable_instance_name(name)) return left;
  left.unit = unit_instance_name(name);
  left.use = unit_in_use(left.unit);
  return left;
}

bool stop_leftover_unit(const std::string& name, std::string_view not_done, bool unknown_is_fine) {
  const LeftoverUnit left = leftover_unit(name);
  if (left.show_failed() && unknown_is_fine) {
    say("⚠️ systemctl show に失敗しました " + exit_status_text(left.use.result) + "ユニット " + left.unit +
        " が残っているか確認できません。");
    return true;
  }
  if (left.show_failed()) {
    say("❌ systemctl show に失敗しました " + exit_status_text(left.use.result) + std::string(not_done));
    return false;
  }
  if (!left.left()) return true;
  say("🛑 systemd ユニット " + left.unit + " が残っているため、停止し、自動起動を無効にします...");
  return systemctl_step({"disable", "--now"}, left.unit);
}

bool stop_leftover_launch(const std::string& name, std::string_view not_done) {
  const std::optional<Launch> launch = leftover_launch(name);
  if (!launch) return true;
  const std::string which = "以前の手動サーバー '" + name + "' (PID " + std::to_string(launch->pid) + ")";
  say("🛑 " + which + " を停止中...");
  HeldProcesses held(std::vector<pid_t>{});
  held.hold(launch->pid, launch->start_ticks);
  if (const int error = terminate_launched(*launch)) {
    say("❌ " + which + " を停止できませんでした (" + std::strerror(error) + ")。" + std::string(not_done));
    return false;
  }
  if (!held.still_running_after(STOP_TIMEOUT).empty()) {
    say("❌ " + which + " が " + std::to_string(STOP_TIMEOUT.count()) + " 秒以内に終了しませんでした。" +
        std::string(not_done));
    return false;
  }
  return true;
}

std::vector<pid_t> look_alike_processes(const DirectCommand& command, const std::vector<pid_t>& server) {
  std::vector<pid_t> found = find_processes(direct_stop_pattern(command));
  std::erase_if(found, [&server](pid_t pid) { return std::find(server.begin(), server.end(), pid) != server.end(); });
  return found;
}

std::optional<LaunchedServer> launch_and_record(const LaunchLock& lock, const std::string& name,
                                                const DirectCommand& command) {
  const std::optional<LaunchedServer> server = launch_with_log(name, command);
  if (!server || !lock.held()) return server;
  // The spawn returns once the server runs its own program: its command
  // line is in /proc by now, for any start that waits for the lock.
  const std::optional<unsigned long long> ticks = process_start_ticks(server->pid);
  if (!ticks) return server;  // already ended: the watch tells
  warn_if_unrecorded(record_launch(lock, name, {server->pid, *ticks, direct_argv(command)}));
  return server;
}

bool watch_launched(const std::string& name, const DirectCommand& command, const LaunchedServer& server) {
  const std::optional<ProcessEnd> end = end_within(server.pid, command.executable, START_GRACE);
  if (!end) return true;
  // A name that is not one path component never has a log directory.
  const std::string output = server.logged         ? logs_hint(name)
                             : !can_have_log(name) ? "出力は破棄されました。"
                                                   : "出力は破棄されました (" + server_log_dir(name) +
                                                         " を作成すると残ります)。";
  say("❌ 手動サーバー '" + name + "' は起動直後に終了しました (" + process_end_text(*end) + ")。" + output);
  return false;
}

bool start_unit_and_watch(const std::string& name, const std::string& verb) {
  const std::string unit = unit_instance_name(name);
  const UnitShow before = show_unit(unit, WATCH_KEYS);
  if (!systemctl_step({verb}, unit)) return false;
  const UnitWatch watch = watch_unit(unit, before.result.status == 0 ? &before.properties : nullptr, START_GRACE);
  if (watch.result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(watch.result) + "サーバーが起動したか確認できません。");
    return false;
  }
  if (!watch.ended) return true;
  const std::optional<ProcessEnd> end = main_process_end(watch.properties);
  // Restart=on-failure: systemd waits to start it again, or already has.
  const std::string active = unit_property(watch.properties, "ActiveState");
  const bool retrying = unit_property(watch.properties, "SubState") == "auto-restart" || active == "activating" ||
                        active == "active" || active == "reloading";
  say("❌ systemd サーバー '" + name + "' は起動直後に終了しました (" + (end ? process_end_text(*end) + "、" : "") +
      unit_state_text(watch.properties) + ")。" + logs_hint(name) +
      (retrying ? std::string("systemd は再起動を試み続けています (止めるには ") + PROGRAM + " stop '" + name + "')。"
                : ""));
  return false;
}

bool stop_direct_and_wait(const std::string& name, const DirectCommand& command, std::string_view not_done) {
  // Held before they are signalled: a process that takes the ID of one that
  // ended meanwhile is not waited for. A unit's server is systemd's to stop
  // and to restart: not waited for here.
  std::vector<pid_t> found = find_server_processes(direct_stop_pattern(command), command.executable);
  std::erase_if(found, in_template_unit);
  HeldProcesses server(found);
  if (const StopResult result = stop_direct_server(command); !result.stopped) {
    say_stop_failed(name, result);
    return false;
  }
  // The server launched under this name before it was registered again with
  // other paths, or as another user: pkill's match did not count it.
  if (const std::optional<Launch> launch = live_launch(RUN_DIR, name); launch && !server.holds(launch->pid)) {
    if (const int error = terminate_launched(*launch)) {
      say("❌ 手動サーバー '" + name + "' (PID " + std::to_string(launch->pid) + ") を停止できませんでした (" +
          std::strerror(error) + ")。" + std::string(not_done));
      return false;
    }
    server.hold(launch->pid, launch->start_ticks);
  }
  if (const std::vector<pid_t> left = server.still_running_after(STOP_TIMEOUT); !left.empty()) {
    say("❌ 手動サーバー '" + name + "' が " + std::to_string(STOP_TIMEOUT.count()) + " 秒以内に終了しませんでした (" +
        pid_list_text(left) + ")。" + std::string(not_done));
    return false;
  }
  return true;
}

int change_boot_start(const std::string& name, bool at_boot) {
  return with_registered(name, [&name, at_boot](const ServerRecord& record) {
    if (!is_systemd_managed(record)) {
      say("❌ '" + name + "' は手動サーバーです。手動サーバーはブート時に自動起動しません。");
      return 1;
    }
    if (!is_usable_instance_name(name)) {
      say("❌ " + unusable_name_text(name));
      return 1;
    }
    if (!systemctl_step({at_boot ? "enable" : "disable"}, unit_instance_name(name), Output::discarded)) return 1;
    say("✅ systemd サーバー '" + name + (at_boot ? "' はブート時に自動起動します。" : "' はブート時に自動起動しません。"));
    return 0;
  });
}

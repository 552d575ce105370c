// schedule: the restarts, stops and starts that systemd's timers run on a
// registered name (control/schedules.hpp), set, cleared and listed.

#include "commands/schedule.hpp"

#include <time.h>

#include <map>

#include <boost/json/array.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/lifecycle.hpp"
#include "console.hpp"
#include "control/launches.hpp"
#include "file_io.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view NOTHING_CHANGED = "何も変更していません。";

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// `'alpha' の restart`
std::string schedule_title(const std::string& name, ScheduledAction action) {
  return quoted(name) + " の " + action_word(action);
}

void say_needs_root() {
  say("❌ " + SYSTEMD_UNIT_DIR + " に書き込めないため、予定を変更できません。sudo を付けて root で実行してください。");
}

// The name is escaped because one that fails the check may hold control characters, which would
// otherwise reach the terminal.
void say_unusable_name(const std::string& name) {
  say("❌ " + quoted(escape_control(name)) +
      " は systemd のインスタンス名にそのまま使えないため、予定を設定できません"
      " (使える文字は A-Z a-z 0-9 : _ . - \\ @、ユニット名は 255 バイトまで)。");
}

// Loads the registry afresh at each call, so a caller holding the name's lock sees a removal that
// ended just before it got the lock.
bool registered(const std::string& name) { return load_config().contains(name); }

// `sudo systemctl daemon-reload`: true when it worked, else false after one
// ❌ line ending with `not_done`.
bool reload_step(const std::string& not_done) {
  const AsRoot run = reload_systemd(Output::discarded);
  // Status 0 is not enough: a run marked refused counts as a failure too.
  if (run.result.status == 0 && !run.refused) return true;
  say("❌ " + failed_as_root_text("systemctl daemon-reload", run) + not_done);
  return false;
}

// The name's timer for the action as systemd has it (when systemd could be
// asked), and whether its drop-in is on disk.
struct TimerInPlace {
  ScheduledAction action;
  // Read from the disk, so it is filled even when systemctl show failed; the two below then keep
  // their false.
  bool drop_in = false;
  bool loadable = false;  // its template is there (LoadState other than not-found)
  bool in_use = false;    // enabled, or active in any way
};

// Asks systemd once for the whole batch and matches by position: actions[i], units[i] and
// show.units[i] are the same timer. The caller must look at show_result before trusting in_use,
// since false after a failed show means not known rather than idle.
std::vector<TimerInPlace> timers_in_place(const std::string& name, const std::vector<ScheduledAction>& actions,
                                          RunResult& show_result) {
  std::vector<std::string> units;
  for (const ScheduledAction action : actions) units.push_back(timer_unit(name, action));
  const UnitsShow show = show_units(units, {"LoadState", "ActiveState", "UnitFileState"});
  show_result = show.result;
  std::vector<TimerInPlace> timers;
  for (size_t i = 0; i < actions.size(); ++i) {
    TimerInPlace timer{actions[i]};
    timer.drop_in = exists_without_following(schedule_drop_in(name, actions[i]));
    if (show.result.status == 0) {
      const UnitProperties& unit = show.units[i];
      const std::string active = unit_property(unit, "ActiveState");
      timer.loadable = unit_property(unit, "LoadState") != "not-found";
      // An enabled timer counts even when inactive, as it would return at boot. So does one that
      // is disabled but in a state such as activating; disabled together with inactive, failed or
      // an empty state does not.
      timer.in_use = unit_enabled(unit) || (!active.empty() && active != "inactive" && active != "failed");
    }
    timers.push_back(timer);
  }
  return timers;
}

// Disables and stops the timers in use (first, so that none fires once its
// drop-in is gone), then deletes the drop-ins and has systemd read what is
// left: true when that worked, else false after one ❌ line ending with
// `not_done`.
bool take_down(const std::string& name, const std::vector<TimerInPlace>& timers, const std::string& not_done) {
  bool deleted = false;
  for (const TimerInPlace& timer : timers) {
    // A timer whose template is gone is not handed to systemctl, but its drop-in is still deleted
    // below.
    if (!timer.in_use || !timer.loadable) continue;
    // Returning here leaves the drop-ins on disk, so a later attempt still finds the schedule and
    // can finish the work.
    if (!systemctl_step({"disable", "--now"}, timer_unit(name, timer.action), Output::discarded)) return false;
  }
  // The deletion stands left of the ||, so it runs for each timer; with the operands swapped, the
  // first success would skip the rest.
  for (const TimerInPlace& timer : timers) deleted = delete_schedule(name, timer.action) || deleted;
  // When no drop-in was deleted, systemd has nothing new to read and the reload is skipped.
  return !deleted || reload_step(not_done);
}

// The message refusing an expression for its control characters prints that same expression, hence
// the escape.
std::string shown_calendar(const std::string& expression) { return escape_control(expression); }

// The checks up to the lock change nothing, so a refusal there leaves the earlier schedule as it
// was. Writing starts only under the name's lock. A name that is not registered gets a message but
// exit status 0, unlike the other refusals, which return 1.
int set_schedule(const std::string& name, ScheduledAction action, const std::string& expression) {
  if (!may_write_in(SYSTEMD_UNIT_DIR)) {
    say_needs_root();
    return 1;
  }
  if (const Registry registry = load_config(); !registry.contains(name)) {
    say_not_registered(name, registry);
    return 0;
  }
  if (!is_usable_instance_name(name)) {
    say_unusable_name(name);
    return 1;
  }
  // Checked before the expression goes to systemd-analyze or into the drop-in: unit files are read
  // line by line, so a line break inside it would end the setting early.
  if (!fits_in_one_line(expression)) {
    say("❌ カレンダー式 '" + shown_calendar(expression) + "' に制御文字が含まれています。" + std::string(NOTHING_CHANGED));
    return 1;
  }
  // The schedules are systemd's timers.
  if (!systemd_booted()) {
    say("❌ " + systemd_absent_text() + "予定は systemd のタイマーで動きます。" + std::string(NOTHING_CHANGED));
    return 1;
  }
  // systemd's own parser judges the expression, and says why it refuses one.
  const CalendarCheck check = check_calendar(expression);
  if (check.result.status != 0) {
    say("❌ カレンダー式 '" + shown_calendar(expression) + "' を systemd が受け付けませんでした (systemd-analyze calendar 終了ステータス " +
        std::to_string(check.result.status) + ")。" + std::string(NOTHING_CHANGED));
    return 1;
  }
  const std::string timer = timer_unit(name, action);
  const UnitShow template_show = show_unit(timer, {"LoadState"});
  if (template_show.result.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(template_show.result) + std::string(NOTHING_CHANGED));
    return 1;
  }
  // Asked before anything is written, so that a missing template does not leave behind a drop-in
  // that no timer can use.
  if (unit_property(template_show.properties, "LoadState") == "not-found") {
    say("❌ タイマー " + timer + " のテンプレート zarv-" + action_word(action) +
        "@.timer が systemd に見つかりません (zarv のパッケージと scripts/install.sh が入れます)。" +
        std::string(NOTHING_CHANGED));
    return 1;
  }
  bool replaced = false;
  {
    // Not while remove takes the name down, nor after it did.
    const LaunchLock lock = lock_name(name);
    if (!name_locked(lock, name, NOTHING_CHANGED)) return 1;
    // The check at the top ran without the lock, so a removal may have completed since; writing
    // now would leave a timer for a name without a record.
    if (!registered(name)) {
      say("❌ " + quoted(name) + " の登録は削除されたため、予定を設定していません。");
      return 1;
    }
    // Must come before the write, after which the file is there in both cases and a new schedule
    // could not be told from a replaced one.
    replaced = exists_without_following(schedule_drop_in(name, action));
    // The order is file, reload, enable: systemd sees the new drop-in only after the reload, and
    // enabling first would start the timer without it. A failure in either later step leaves the
    // written file in place.
    write_schedule(name, action, expression);
    if (!reload_step("予定は " + schedule_drop_in(name, action) + " に書きましたが、タイマーには届いていません。")) return 1;
    if (!systemctl_step({"enable", "--now"}, timer, Output::discarded)) return 1;
  }
  // Only for the report, so the lock is already released. The schedule is set by now: a failed
  // show passes a null pointer and does not change the exit status.
  const UnitShow shown = show_unit(timer, TIMER_KEYS);
  const Schedule schedule =
      schedule_of({name, action, expression}, shown.result.status == 0 ? &shown.properties : nullptr);
  say("✅ " + schedule_title(name, action) + (replaced ? " の予定を置き換えました: " : " を予定しました: ") +
      shown_calendar(expression));
  // Shown only when systemd spells the expression differently: for daily it gives *-*-* 00:00:00,
  // while an expression already in that form is not repeated.
  if (!check.normalized.empty() && check.normalized != expression)
    say("    systemd の解釈: " + shown_calendar(check.normalized));
  say("    次回: " + (schedule.next_run ? next_run_text(schedule) : std::string("不明")));
  return 0;
}

// Does not ask whether the name is registered, so that schedules left by a removed name can be
// cleared too; the listing points to this command for them.
int clear_schedule(const std::string& name, ScheduledAction action) {
  if (!may_write_in(SYSTEMD_UNIT_DIR)) {
    say_needs_root();
    return 1;
  }
  if (!is_usable_instance_name(name)) {
    say_unusable_name(name);
    return 1;
  }
  if (!systemd_booted()) {
    say("❌ " + systemd_absent_text() + "予定は systemd のタイマーで動きます。" + std::string(NOTHING_CHANGED));
    return 1;
  }
  const LaunchLock lock = lock_name(name);
  if (!name_locked(lock, name, NOTHING_CHANGED)) return 1;
  RunResult shown;
  // One action goes in, so exactly one timer comes back and front() below is valid.
  const std::vector<TimerInPlace> timers = timers_in_place(name, {action}, shown);
  if (shown.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(shown) + std::string(NOTHING_CHANGED));
    return 1;
  }
  // Either sign is enough to go on: a drop-in whose timer is idle, or a timer in use whose drop-in
  // is gone. With neither, there is nothing to do and the status is 0.
  if (!timers.front().drop_in && !timers.front().in_use) {
    say("⚠️ " + schedule_title(name, action) + " の予定はありません。");
    return 0;
  }
  if (!take_down(name, timers, "")) return 1;
  say("✅ " + schedule_title(name, action) + " の予定を削除しました。");
  return 0;
}

// The schedules to list, registered names first in registry order, then
// those that a name no longer registered left.
struct Listed {
  Schedule schedule;
  bool registered = false;
};

// Groups the files by name, takes the groups in registry order, then appends the groups left over.
// The flags in known stay aligned with ordered by index.
std::vector<Listed> listed_schedules(const Registry& registry, const std::vector<ScheduleFile>& files) {
  if (files.empty()) return {};
  // Holds pointers into files, which is not changed while the map lives.
  std::map<std::string, std::vector<const ScheduleFile*>> by_name;
  for (const ScheduleFile& file : files) by_name[file.name].push_back(&file);
  std::vector<ScheduleFile> ordered;
  std::vector<bool> known;
  ordered.reserve(files.size());
  for (const auto& member : registry) {
    const auto found = by_name.find(std::string(member.key()));
    if (found == by_name.end()) continue;
    for (const ScheduleFile* file : found->second) ordered.push_back(*file);
    // Marks just the entries added in this round. With two files of a registered alpha and one of
    // an unregistered old, known becomes true, true here, and the resize after the loops adds
    // false.
    known.resize(ordered.size(), true);
    // What stays in the map after this loop belongs to names without a record.
    by_name.erase(found);
  }
  for (const auto& [name, left] : by_name)
    for (const ScheduleFile* file : left) ordered.push_back(*file);
  known.resize(ordered.size(), false);
  const std::vector<Schedule> schedules = look_up_schedules(ordered);
  std::vector<Listed> listed;
  listed.reserve(schedules.size());
  // Relies on the lookup returning one schedule per file, in the order given.
  for (size_t i = 0; i < schedules.size(); ++i) listed.push_back({schedules[i], known[i]});
  return listed;
}

void say_schedules_table(const std::vector<Listed>& listed) {
  std::vector<std::vector<std::string>> rows = {{"名前", "操作", "カレンダー式", "次回", "タイマー"}};
  for (const Listed& item : listed) {
    const Schedule& schedule = item.schedule;
    rows.push_back({schedule.name, action_word(schedule.action), shown_calendar(schedule.expression),
                    next_run_text(schedule), timer_state_text(schedule)});
  }
  say_table(rows);
}

int list_schedules(const ServerName& name, bool json) {
  const Registry registry = load_config();
  const std::vector<ScheduleFile> files = name ? schedule_files_of(*name) : schedule_files();
  const std::vector<Listed> listed = listed_schedules(registry, files);
  // JSON output comes before the messages for empty results: a name with no schedules, registered
  // or not, gives an empty array.
  if (json) {
    boost::json::array schedules;
    for (const Listed& item : listed) {
      boost::json::object entry{{"name", item.schedule.name}, {"registered", item.registered}};
      for (auto& member : schedule_json(item.schedule)) entry.emplace(member.key(), member.value());
      schedules.push_back(std::move(entry));
    }
    print_json(boost::json::object{{"schedules", std::move(schedules)}});
    return 0;
  }
  // An unregistered name that still has schedules passes this test and is listed, with the warning
  // below.
  if (name && listed.empty() && !registry.contains(*name)) {
    say_not_registered(*name, registry);
    return 0;
  }
  if (listed.empty()) {
    say(name ? "（" + quoted(escape_control(*name)) + " の予定はありません）" : std::string("（予定はありません）"));
    return 0;
  }
  say_schedules_table(listed);
  bool unknown = false;
  std::string left_by;
  for (const Listed& item : listed) {
    unknown = unknown || !item.schedule.known;
    // Warns once per name, not per schedule. Comparing with the previous name suffices because the
    // listing keeps the schedules of one name together.
    if (!item.registered && left_by != item.schedule.name) {
      left_by = item.schedule.name;
      say("⚠️ " + quoted(left_by) + " は登録されていませんが、予定が残っています (" + PROGRAM + " schedule " +
          quoted(left_by) + " ACTION --clear で削除できます)。");
    }
  }
  if (unknown) say("⚠️ systemctl show に失敗したため、タイマーの状態は不明です。");
  return 0;
}

}  // namespace

// The order of the tests matters: without an answer from systemd the other fields mean nothing,
// and an active timer is described by whether it is enabled, not by its state. A state without
// wording here is shown as systemd gave it, escaped.
std::string timer_state_text(const Schedule& schedule) {
  if (!schedule.known) return "不明";
  if (schedule.active) return schedule.enabled ? "待機中" : "待機中 (ブート時は無効)";
  const std::string& state = schedule.state;
  if (state == "inactive") return "停止 (inactive)";
  if (state == "failed") return "失敗 (failed)";
  if (state == "not-found") return "ユニットなし (not-found)";
  if (state == "bad-setting") return "設定エラー (bad-setting)";
  return state.empty() ? std::string("不明") : escape_control(state);
}

std::string next_run_text(const Schedule& schedule) {
  if (!schedule.next_run) return "-";
  // A moment that can't be turned into local time is shown as its plain count of seconds.
  return local_time_text(static_cast<time_t>(*schedule.next_run)).value_or(std::to_string(*schedule.next_run));
}

std::optional<std::string> iso8601_text(long long seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm local{};
  // Fails when the year does not fit into tm.
  if (!localtime_r(&when, &local)) return std::nullopt;
  char text[64];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime returns 0 when the text does not fit. The test also keeps the insert position valid:
  // 2027-01-05T05:00:00+0900 has 24 characters, so the colon goes in at index 22, between the
  // offset's hours and minutes.
  if (length < 5) return std::nullopt;
  // +0900 -> +09:00
  std::string iso(text, length);
  iso.insert(iso.size() - 2, ":");
  return iso;
}

boost::json::object schedule_json(const Schedule& schedule) {
  // Gives null instead of false or an empty state when systemd could not be asked, so that a
  // reader can tell unknown from off.
  const auto known_or_null = [&schedule](auto value) -> boost::json::value {
    if (!schedule.known) return nullptr;
    return value;
  };
  // Can be empty although next_run is set, when the moment has no local date; next_run is then
  // null while next_run_seconds still carries the number.
  std::optional<std::string> iso = schedule.next_run ? iso8601_text(*schedule.next_run) : std::nullopt;
  return boost::json::object{
      {"action", action_word(schedule.action)},
      {"expression", schedule.expression},
      {"timer", schedule.timer},
      {"active", known_or_null(schedule.active)},
      {"enabled", known_or_null(schedule.enabled)},
      {"state", known_or_null(boost::json::string(schedule.state))},
      {"next_run", iso ? boost::json::value(*iso) : boost::json::value(nullptr)},
      {"next_run_seconds", schedule.next_run ? boost::json::value(*schedule.next_run) : boost::json::value(nullptr)},
  };
}

// Takes no lock itself: remove_server calls it while holding the name's lock, and before it stops
// the server. A false result makes the removal end with the record kept.
bool take_down_schedules(const std::string& name, std::string_view not_done) {
  // A name without a drop-in has no schedule: systemd is not asked.
  if (schedule_files_of(name).empty()) return true;
  // Where systemd does not run, no timer fires and none can be asked
  // about: the drop-ins go with the registration, and nothing is run.
  if (!systemd_booted()) {
    for (const ScheduledAction action : SCHEDULED_ACTIONS) delete_schedule(name, action);
    return true;
  }
  const std::vector<ScheduledAction> actions(std::begin(SCHEDULED_ACTIONS), std::end(SCHEDULED_ACTIONS));
  RunResult shown;
  const std::vector<TimerInPlace> timers = timers_in_place(name, actions, shown);
  // Without an answer a timer might still be running, so nothing is deleted and the removal stops
  // here.
  if (shown.status != 0) {
    say("❌ systemctl show に失敗しました " + exit_status_text(shown) + "予定のタイマーが残っているか確認できません。" +
        std::string(not_done));
    return false;
  }
  std::string which;
  // Serves as the text of the message and as the test for work to do: restart and stop in place
  // give "restart, stop", and an empty text means no timer is left.
  for (const TimerInPlace& timer : timers)
    if (timer.drop_in || timer.in_use) which += (which.empty() ? "" : ", ") + std::string(action_word(timer.action));
  if (which.empty()) return true;
  say("🛑 " + quoted(name) + " の予定 (" + which + ") のタイマーを止めて削除します...");
  return take_down(name, timers, std::string(not_done));
}

int schedule(const Invocation& invocation) {
  // The parser took only an action of SCHEDULED_ACTIONS, and only with a
  // name; a listing has none.
  const std::optional<ScheduledAction> action = action_of_word(invocation.action.value_or(""));
  if (!action) return list_schedules(invocation.name, invocation.json);
  // From here on the name is dereferenced unchecked, which rests on the parser's rule above. A run
  // is tested before a clear, and setting is what remains when neither was asked for.
  if (invocation.run) return run_scheduled(*invocation.name, *action);
  if (invocation.clear) return clear_schedule(*invocation.name, *action);
  return set_schedule(*invocation.name, *action, invocation.calendar.value_or(""));
}

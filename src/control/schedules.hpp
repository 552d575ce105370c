#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/runner.hpp"
#include "control/systemd.hpp"
#include "paths.hpp"

// Schedules: an action that systemd runs on a registered name at the times
// of a calendar expression. Each is an instance of a shipped timer
// template, zarv-ACTION@NAME.timer, with the name verbatim as its instance
// (as the server's own unit takes it); its expression lives in a drop-in
// that zarv writes, UNIT_DIR/zarv-ACTION@NAME.timer.d/schedule.conf. The
// timer starts zarv-ACTION@NAME.service, a oneshot that runs
// `zarv schedule --run -- NAME ACTION`. One schedule per name and action.
// Nothing here prints.

enum class ScheduledAction { restart, stop, start };
inline constexpr ScheduledAction SCHEDULED_ACTIONS[] = {ScheduledAction::restart, ScheduledAction::stop,
                                                        ScheduledAction::start};

// The action's word on the command line and in the unit names: `restart`,
// `stop`, `start`.
const char* action_word(ScheduledAction action);
std::optional<ScheduledAction> action_of_word(std::string_view word);

// zarv-ACTION@NAME.timer, and the service it starts.
std::string timer_unit(std::string_view name, ScheduledAction action);
std::string timer_service(std::string_view name, ScheduledAction action);

// The drop-in directory of the name's timer for the action, and the file in
// it that holds the expression.
std::string schedule_drop_in_dir(std::string_view name, ScheduledAction action,
                                 const std::string& unit_dir = SYSTEMD_UNIT_DIR);
std::string schedule_drop_in(std::string_view name, ScheduledAction action,
                             const std::string& unit_dir = SYSTEMD_UNIT_DIR);

// The drop-in's text, byte for byte: the unit's OnCalendar= reset, then the
// expression; Persistent=false, so that a run missed while the host was
// down does not fire at boot; AccuracySec=1s, so that 05:00 means 05:00.
std::string drop_in_text(std::string_view expression);

// The expression a drop-in holds: the value of its last non-empty
// OnCalendar=; empty when it has none.
std::string expression_of_drop_in(std::string_view text);

// Whether the expression can go into a unit file line as it is: no control
// character (a line feed would start a line of its own). Whether systemd
// takes it is check_calendar's to say.
bool fits_in_one_line(std::string_view expression);

// `systemd-analyze calendar -- EXPRESSION`, which parses the expression
// offline as a timer would: `result` (status not 0: systemd refused it, and
// said why on standard error) and the normalized form systemd gives on
// success. Not starting systemd-analyze is an unhandled failure.
struct CalendarCheck {
  RunResult result;
  std::string normalized;
};
CalendarCheck check_calendar(const std::string& expression);

// A drop-in that zarv wrote, as found in the unit directory.
struct ScheduleFile {
  std::string name;
  ScheduledAction action = ScheduledAction::restart;
  std::string expression;
};

// Every schedule in the unit directory, from one listing of it: each
// zarv-ACTION@NAME.timer.d directory (NAME one that systemd takes) that
// holds a schedule.conf, sorted by name, then in the order of
// SCHEDULED_ACTIONS. A directory that can't be listed, or a drop-in that
// can't be read, is an unhandled failure.
std::vector<ScheduleFile> schedule_files(const std::string& unit_dir = SYSTEMD_UNIT_DIR);

// Those of one name.
std::vector<ScheduleFile> schedule_files_of(std::string_view name, const std::string& unit_dir = SYSTEMD_UNIT_DIR);

// Puts the drop-in in place atomically (its directory created when
// missing), replacing the name's earlier schedule of the action; an
// unhandled failure when it can't be written.
void write_schedule(std::string_view name, ScheduledAction action, std::string_view expression,
                    const std::string& unit_dir = SYSTEMD_UNIT_DIR);

// Deletes the drop-in, and its directory when nothing else is in it; true
// when there was a drop-in. An unhandled failure when it can't be deleted.
bool delete_schedule(std::string_view name, ScheduledAction action, const std::string& unit_dir = SYSTEMD_UNIT_DIR);

// The timer properties that schedule_of reads; for a batched systemctl show
// of the timers beside other units.
extern const std::vector<std::string> TIMER_KEYS;

// A schedule as its drop-in and its timer show it.
struct Schedule {
  std::string name;
  ScheduledAction action = ScheduledAction::restart;
  std::string expression;  // as the drop-in holds it
  std::string timer;       // the timer unit
  bool known = false;      // systemd was asked; else the rest is unknown
  // The timer waits for its next elapse (ActiveState active). A timer that
  // was stopped or disabled by hand, that failed, or that systemd could not
  // load (its template missing) is not active.
  bool active = false;
  bool enabled = false;    // it starts at boot (UnitFileState enabled)
  // ActiveState as shown; the LoadState instead when the timer is not
  // loaded (not-found, bad-setting).
  std::string state;
  std::optional<long long> next_run;  // NextElapseUSecRealtime, seconds since the epoch
};

// The schedule of `file` from its timer's TIMER_KEYS; `timer` null when
// systemd could not be asked.
Schedule schedule_of(const ScheduleFile& file, const UnitProperties* timer);

// The schedules of `files`, their timers asked with one systemctl show.
std::vector<Schedule> look_up_schedules(const std::vector<ScheduleFile>& files);

// The seconds since the epoch of a moment as systemctl show prints a
// timestamp such as NextElapseUSecRealtime: `Mon 2027-01-04 05:00:00 JST`,
// in the local time zone of this process (and of the systemctl it started),
// the zone's abbreviation telling the two readings of an hour that a change
// of daylight-saving time repeats. Nothing for anything else (empty: no
// next elapse).
std::optional<long long> shown_timestamp_seconds(std::string_view shown);

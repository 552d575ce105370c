/*
 * Keeps each schedule as a drop-in file for a systemd timer, whose unit name carries the server's
 * name and the action. One set of functions builds names and paths, and both writing and reading
 * go through it, so what write_schedule stores is what schedule_files and schedule_files_of find
 * again. The files say which schedules exist; look_up_schedules then joins them with the state
 * that systemd reports for their timers. Writing and deleting here change files alone, and systemd
 * takes such a change in when it next reloads its units.
 */
#include "control/schedules.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "failure.hpp"
#include "file_io.hpp"
#include "files.hpp"

namespace {

// zarv-ACTION@NAME.timer, and its drop-in directory and file.
constexpr std::string_view UNIT_NAME_PREFIX = "zarv-";
constexpr std::string_view TIMER_SUFFIX = ".timer";
constexpr std::string_view SERVICE_SUFFIX = ".service";
constexpr std::string_view DROP_IN_SUFFIX = ".d";
constexpr std::string_view DROP_IN_FILE = "schedule.conf";
// More than this is no drop-in that zarv wrote.
constexpr size_t MAX_DROP_IN_SIZE = 64 * 1024;

constexpr std::string_view CALENDAR_KEY = "OnCalendar=";
// How systemd-analyze calendar labels the expression as it understood it.
constexpr std::string_view NORMALIZED_LABEL = "Normalized form: ";

std::string unit_of(std::string_view name, ScheduledAction action, std::string_view suffix) {
  std::string unit(UNIT_NAME_PREFIX);
  unit += action_word(action);
  unit += '@';
  unit += name;
  unit += suffix;
  return unit;
}

// The result is a view into `text`, valid as long as its storage. Carriage return counts as space,
// so lines ending in CR LF read the same; text of nothing but space gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r";
  const size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Each line of `text`, without its line feed.
template <class Take>
void for_each_line(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts, while a final line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string_view::npos) end = text.size();
    take(text.substr(start, end - start));
    start = end + 1;
  }
}

// The name and action of a directory entry `zarv-ACTION@NAME.timer.d` whose
// NAME systemd takes; nothing for any other entry.
std::optional<ScheduleFile> drop_in_entry(std::string_view entry) {
  std::string suffix(TIMER_SUFFIX);
  suffix += DROP_IN_SUFFIX;
  for (const ScheduledAction action : SCHEDULED_ACTIONS) {
    const std::string prefix = std::string(UNIT_NAME_PREFIX) + action_word(action) + "@";
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix))
      continue;
    const std::string_view name = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    // No other action needs trying: the word stands between "zarv-" and "@", so an entry matches
    // one prefix at most.
    if (!is_usable_instance_name(name)) return std::nullopt;
    return ScheduleFile{std::string(name), action, ""};
  }
  return std::nullopt;
}

// Fills in the expression of `file` from its drop-in: false when it has no
// drop-in. What is there but is no regular file within the bound counts as
// a drop-in without an expression.
bool read_expression(ScheduleFile& file, const std::string& unit_dir) {
  const std::string path = schedule_drop_in(file.name, file.action, unit_dir);
  const ReadResult read = read_regular_file(path, MAX_DROP_IN_SIZE);
  switch (read.outcome) {
    case ReadOutcome::content: file.expression = expression_of_drop_in(read.content); return true;
    case ReadOutcome::missing: return false;
    // The expression stays empty as the callers set it, and the schedule is still listed, so that
    // an odd file shows up instead of vanishing.
    case ReadOutcome::not_regular:
    case ReadOutcome::too_large: return true;
    case ReadOutcome::error: throw Failure("cannot read " + path + ": " + std::strerror(read.error));
  }
  return false;
}

// The position in SCHEDULED_ACTIONS, which makes schedule_files sort the actions of one name in
// the order that schedule_files_of yields by its loop.
int action_order(ScheduledAction action) {
  return static_cast<int>(std::find(std::begin(SCHEDULED_ACTIONS), std::end(SCHEDULED_ACTIONS), action) -
                          std::begin(SCHEDULED_ACTIONS));
}

// Digits of a fixed count at text[at...], as a number; -1 when they are not.
int digits(std::string_view text, size_t at, size_t count) {
  // Signs and spaces are refused like any other non-digit, so a real value is never negative and
  // -1 is free to mean failure.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// These words are part of the unit names on disk: with a changed word, drop-ins written before
// would no longer be found.
const char* action_word(ScheduledAction action) {
  switch (action) {
    case ScheduledAction::restart: return "restart";
    case ScheduledAction::stop: return "stop";
    case ScheduledAction::start: return "start";
  }
  return "";
}

std::optional<ScheduledAction> action_of_word(std::string_view word) {
  for (const ScheduledAction action : SCHEDULED_ACTIONS)
    if (word == action_word(action)) return action;
  return std::nullopt;
}

std::string timer_unit(std::string_view name, ScheduledAction action) { return unit_of(name, action, TIMER_SUFFIX); }

// Differs from timer_unit in the suffix alone, because a systemd timer starts the service of its
// own name unless told otherwise.
std::string timer_service(std::string_view name, ScheduledAction action) {
  return unit_of(name, action, SERVICE_SUFFIX);
}

std::string schedule_drop_in_dir(std::string_view name, ScheduledAction action, const std::string& unit_dir) {
  return unit_dir + "/" + timer_unit(name, action) + std::string(DROP_IN_SUFFIX);
}

std::string schedule_drop_in(std::string_view name, ScheduledAction action, const std::string& unit_dir) {
  return schedule_drop_in_dir(name, action, unit_dir) + "/" + std::string(DROP_IN_FILE);
}

// The empty OnCalendar= clears the triggers set before this drop-in; without it the new expression
// would be added to them. Persistent=false means that a run missed while the machine was off is
// not made up for, and AccuracySec=1s replaces systemd's default leeway of a minute. The
// expression goes in as it is, so it must satisfy fits_in_one_line: a line feed would begin
// another setting.
std::string drop_in_text(std::string_view expression) {
  return "# Written by zarv schedule: its next call for this server and action replaces it, --clear removes it.\n"
         "[Timer]\n"
         "OnCalendar=\n"
         "OnCalendar=" + std::string(expression) + "\n"
         "Persistent=false\n"
         "AccuracySec=1s\n";
}

std::string expression_of_drop_in(std::string_view text) {
  std::string expression;
  for_each_line(text, [&expression](std::string_view line) {
    line = trimmed(line);
    if (!line.starts_with(CALENDAR_KEY)) return;
    const std::string_view value = trimmed(line.substr(CALENDAR_KEY.size()));
    // Passes over the empty assignment that drop_in_text writes first; of several values the last
    // one stays.
    if (!value.empty()) expression = value;
  });
  return expression;
}

bool fits_in_one_line(std::string_view expression) {
  return std::none_of(expression.begin(), expression.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 text through. Tab is refused too.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

CalendarCheck check_calendar(const std::string& expression) {
  std::string output;
  // The "--" keeps an expression that begins with a dash from being read as an option. A program
  // that cannot be started throws in `started`; a refused expression comes back as a non-zero
  // status with `normalized` empty.
  CalendarCheck check{started(run_and_capture({"systemd-analyze", "calendar", "--", expression}, output)), {}};
  if (check.result.status != 0) return check;
  for_each_line(output, [&check](std::string_view line) {
    // Searched for anywhere in the line, since the label may be indented: "  Normalized form:
    // *-*-* 04:00:00" gives "*-*-* 04:00:00".
    if (const size_t at = line.find(NORMALIZED_LABEL); at != std::string_view::npos) {
      check.normalized = trimmed(line.substr(at + NORMALIZED_LABEL.size()));
    }
  });
  return check;
}

std::vector<ScheduleFile> schedule_files(const std::string& unit_dir) {
  std::vector<ScheduleFile> files;
  DIR* dir = opendir(unit_dir.c_str());
  if (!dir) {
    // A unit directory that does not exist holds no schedules, which is no failure.
    if (errno == ENOENT) return files;
    throw Failure("cannot list " + unit_dir + ": " + std::strerror(errno));
  }
  std::vector<ScheduleFile> found;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::optional<ScheduleFile> file = drop_in_entry(entry->d_name)) found.push_back(std::move(*file));
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // whatever the loop body left in it must be cleared before the next call.
    errno = 0;
  }
  // Saved before closedir, which may overwrite it.
  const int error = errno;
  closedir(dir);
  if (error) throw Failure("cannot list " + unit_dir + ": " + std::strerror(error));
  // Read after the directory is closed, as read_expression may throw. A drop-in directory without
  // the schedule file is left out.
  for (ScheduleFile& file : found)
    if (read_expression(file, unit_dir)) files.push_back(std::move(file));
  std::sort(files.begin(), files.end(), [](const ScheduleFile& a, const ScheduleFile& b) {
    return a.name != b.name ? a.name < b.name : action_order(a.action) < action_order(b.action);
  });
  return files;
}

std::vector<ScheduleFile> schedule_files_of(std::string_view name, const std::string& unit_dir) {
  std::vector<ScheduleFile> files;
  // Tested before the name becomes part of a path.
  if (!is_usable_instance_name(name)) return files;
  for (const ScheduledAction action : SCHEDULED_ACTIONS) {
    ScheduleFile file{std::string(name), action, ""};
    if (read_expression(file, unit_dir)) files.push_back(std::move(file));
  }
  return files;
}

// Replaces an earlier schedule of the same name and action. The name must pass
// is_usable_instance_name, or schedule_files will pass over the entry.
void write_schedule(std::string_view name, ScheduledAction action, std::string_view expression,
                    const std::string& unit_dir) {
  make_directories(schedule_drop_in_dir(name, action, unit_dir));
  write_file_atomically(schedule_drop_in(name, action, unit_dir), drop_in_text(expression));
}

bool delete_schedule(std::string_view name, ScheduledAction action, const std::string& unit_dir) {
  const std::string dir = schedule_drop_in_dir(name, action, unit_dir);
  const std::string path = schedule_drop_in(name, action, unit_dir);
  if (!exists_without_following(path)) return false;
  // A write killed midway left its temporary file here.
  remove_stale_temporaries(path);
  // ENOENT is accepted, since the file may have gone after the test above; the result is still
  // true.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw Failure("cannot delete " + path + ": " + std::strerror(errno));
  }
  // What else an administrator put there stays, and so does the directory.
  if (rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    throw Failure("cannot delete " + dir + ": " + std::strerror(errno));
  }
  return true;
}

const std::vector<std::string> TIMER_KEYS = {"LoadState", "ActiveState", "UnitFileState", "NextElapseUSecRealtime"};

// Without `timer`, the result holds what the file tells, and `known` is not set.
Schedule schedule_of(const ScheduleFile& file, const UnitProperties* timer) {
  Schedule schedule;
  schedule.name = file.name;
  schedule.action = file.action;
  schedule.expression = file.expression;
  schedule.timer = timer_unit(file.name, file.action);
  if (!timer) return schedule;
  schedule.known = true;
  const std::string load = unit_property(*timer, "LoadState");
  // A unit that did not load shows why, such as "not-found" or "masked", where its ActiveState
  // would merely say "inactive".
  schedule.state = !load.empty() && load != "loaded" ? load : unit_property(*timer, "ActiveState");
  schedule.active = unit_property(*timer, "ActiveState") == "active";
  schedule.enabled = unit_enabled(*timer);
  if (schedule.active) schedule.next_run = shown_timestamp_seconds(unit_property(*timer, "NextElapseUSecRealtime"));
  return schedule;
}

std::vector<Schedule> look_up_schedules(const std::vector<ScheduleFile>& files) {
  std::vector<std::string> timers;
  timers.reserve(files.size());
  for (const ScheduleFile& file : files) timers.push_back(timer_unit(file.name, file.action));
  const UnitsShow show = show_units(timers, TIMER_KEYS);
  std::vector<Schedule> schedules;
  schedules.reserve(files.size());
  // Files and units are paired by position, so show_units must answer in the order asked. When the
  // query fails, every schedule is still returned, without its timer's state.
  for (size_t i = 0; i < files.size(); ++i)
    schedules.push_back(schedule_of(files[i], show.result.status == 0 ? &show.units[i] : nullptr));
  return schedules;
}

// Reads a time such as "Mon 2024-01-15 04:00:00 CET" as seconds since the epoch, using the tool's
// own time zone. The weekday is skipped unchecked; text of another form, such as "n/a", gives
// nothing.
std::optional<long long> shown_timestamp_seconds(std::string_view shown) {
  // WEEKDAY YYYY-MM-DD HH:MM:SS ZONE
  const size_t date = shown.find(' ');
  if (date == std::string_view::npos) return std::nullopt;
  const std::string_view rest = shown.substr(date + 1);
  constexpr std::string_view SHAPE = "0000-00-00 00:00:00";
  if (rest.size() < SHAPE.size() || rest[4] != '-' || rest[7] != '-' || rest[10] != ' ' || rest[13] != ':' ||
      rest[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(rest, 0, 4), month = digits(rest, 5, 2), day = digits(rest, 8, 2);
  const int hour = digits(rest, 11, 2), minute = digits(rest, 14, 2), second = digits(rest, 17, 2);
  // Upper bounds need no test here: mktime would turn 31 February into a day in March, and the
  // comparison with the fields read then refuses it.
  if (year < 0 || month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  std::string_view zone;
  if (rest.size() > SHAPE.size()) {
    if (rest[SHAPE.size()] != ' ') return std::nullopt;
    zone = rest.substr(SHAPE.size() + 1);
  }
  // The reading whose local time is the one shown, in the zone shown (as
  // systemctl shows it, the zone of the local time's abbreviation, or none
  // when it did not fit): a time that a change of daylight-saving time
  // repeats has two, told apart by the abbreviation; the earlier when even
  // that does not.
  std::optional<long long> found;
  // Tries standard time, daylight-saving time and the library's own choice. When clocks go back
  // from 03:00 to 02:00, 02:30 occurs twice, an hour apart: 1 finds the first and 0 the second. On
  // a summer day, 0 yields a local time an hour off, which the comparison drops.
  for (const int dst : {0, 1, -1}) {
    tm wanted{};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;
    wanted.tm_isdst = dst;
    // mktime rewrites `wanted`, hence a fresh one in each round. Its failure value -1 is also a
    // valid time, so it is judged by the comparison below like any other.
    const time_t when = mktime(&wanted);
    tm local{};
    if (!localtime_r(&when, &local)) continue;
    if (local.tm_year != year - 1900 || local.tm_mon != month - 1 || local.tm_mday != day || local.tm_hour != hour ||
        local.tm_min != minute || local.tm_sec != second) {
      continue;
    }
    if (zone.empty() || (local.tm_zone && zone == local.tm_zone)) {
      found = found ? std::min<long long>(*found, when) : static_cast<long long>(when);
    }
  }
  return found;
}

/*
 * Runs systemctl and journalctl and turns their text into property maps, numbers and verdicts
 * about units. Commands that change something go through run_as_root, while the reading ones run
 * directly and have their output captured. The verdict functions work on a property map alone, so
 * the show before them must have asked for the keys they read: an absent key reads as empty or as
 * no number. Callers check the result's status first, because a failed call leaves the same empty
 * values as a unit with nothing to tell. watch_unit repeats show_unit over time, and unit_history
 * reads earlier runs from the journal.
 */
#include "control/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "lines.hpp"
#include "paths.hpp"

extern char** environ;

namespace {

// The longest unit name systemd accepts.
constexpr size_t MAX_UNIT_NAME = 255;
constexpr std::string_view INSTANCE_PUNCTUATION = ":_.-\\@";
// How often watch_unit asks systemd again.
constexpr std::chrono::milliseconds WATCH_INTERVAL{200};

// ExecMainCode: how the main process ended, as the si_code of waitid()
// gives it.
constexpr long long EXITED = 1;   // CLD_EXITED
constexpr long long KILLED = 2;   // CLD_KILLED
constexpr long long DUMPED = 3;   // CLD_DUMPED

// The journal's message IDs of systemd's entries for a unit that was
// started, and for a unit's process that exited.
constexpr const char* UNIT_STARTED_ID = "39f53479d3a045ac8e11786248231fbf";
constexpr const char* PROCESS_EXIT_ID = "98e322203f7a4ed290d09fe03c09fe15";
// How many of those entries unit_history reads, the latest.
constexpr int HISTORY_ENTRIES = 64;
// How systemd words the end of a unit's main process (and not of a control
// process such as ExecStop=).
constexpr std::string_view MAIN_PROCESS_EXITED = ": Main process exited";

// A string member of a journal entry; empty when it is absent or not a
// string (the journal writes binary data as an array of bytes).
std::string entry_text(const boost::json::object& entry, std::string_view key) {
  const boost::json::value* value = entry.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// journalctl's JSON gives numeric fields as strings, so the number is parsed from text. The whole
// text must be digits, with a minus sign at most: 12a gives nothing, not 12.
std::optional<long long> entry_number(const boost::json::object& entry, std::string_view key) {
  const std::string text = entry_text(entry, key);
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Compares plain ASCII ranges, so the locale has no say and bytes above 127 are refused whether
// char is signed or not.
bool is_instance_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         INSTANCE_PUNCTUATION.find(c) != std::string_view::npos;
}

// One KEY=VALUE line of systemctl show into `properties`.
void add_property(UnitProperties& properties, std::string_view line) {
  // Splits at the first equals sign only, so a value may hold more of them: A=b=c gives key A with
  // value b=c. A line without one is dropped, and a repeated key keeps its last value.
  const size_t equals = line.find('=');
  if (equals != std::string_view::npos) properties[std::string(line.substr(0, equals))] = line.substr(equals + 1);
}

UnitProperties parse_properties(std::string_view output) {
  UnitProperties properties;
  for (const std::string_view line : lines_of(output)) add_property(properties, line);
  return properties;
}

}  // namespace

bool systemd_booted() {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory does not count.
  return lstat(SYSTEMD_RUNTIME_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

// Neither escapes nor checks the name; is_usable_instance_name is the test for that.
std::string unit_instance_name(std::string_view server_name) {
  return UNIT_PREFIX + std::string(server_name) + UNIT_SUFFIX;
}

bool is_usable_instance_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_instance_byte) &&
         UNIT_PREFIX.size() + name.size() + UNIT_SUFFIX.size() <= MAX_UNIT_NAME;
}

AsRoot reload_systemd(Output output) { return run_as_root({"systemctl", "daemon-reload"}, output); }

AsRoot run_systemctl(const Argv& verb, const std::string& unit, Output output) {
  Argv argv{"systemctl"};
  argv.insert(argv.end(), verb.begin(), verb.end());
  argv.push_back(unit);
  return run_as_root(argv, output);
}

UnitShow show_unit(const std::string& unit, const std::vector<std::string>& keys) {
  std::string wanted;
  for (const std::string& key : keys) wanted += (wanted.empty() ? "" : ",") + key;
  std::string output;
  UnitShow show{started(run_and_capture({"systemctl", "show", "-p", wanted, unit}, output)), {}};
  // Whatever a failed call printed is dropped, so the properties are either from a successful show
  // or empty.
  if (show.result.status == 0) show.properties = parse_properties(output);
  return show;
}

std::vector<std::vector<std::string>> argument_batches(const std::vector<std::string>& fixed,
                                                       const std::vector<std::string>& units, size_t room) {
  // With 8-byte pointers, an argument of 5 characters costs 5 + 1 + 8 = 14 bytes.
  const auto size = [](const std::string& argument) { return argument.size() + 1 + sizeof(char*); };
  size_t fixed_size = sizeof(char*);  // the null pointer that ends the vector
  for (const std::string& argument : fixed) fixed_size += size(argument);
  std::vector<std::vector<std::string>> batches;
  size_t used = room;  // as if full: the first unit opens a batch
  for (const std::string& unit : units) {
    // With 100 fixed bytes, room for 130 and units of 14 bytes each, a batch takes two (128) and
    // the third, which would make 142, opens the next. A unit too big for the room is still added
    // to the batch just opened for it.
    if (batches.empty() || used + size(unit) > room) {
      batches.emplace_back();
      used = fixed_size;
    }
    batches.back().push_back(unit);
    used += size(unit);
  }
  return batches;
}

size_t argument_room() {
  const long limit = sysconf(_SC_ARG_MAX);
  // sysconf gives -1 when the limit is indeterminate; the minimum that POSIX guarantees then
  // stands in.
  size_t left = limit > 0 ? static_cast<size_t>(limit) : size_t{_POSIX_ARG_MAX};
  for (char** variable = environ; *variable; ++variable) {
    const size_t size = std::strlen(*variable) + 1 + sizeof(char*);
    // Stops at 0, since an unsigned subtraction would wrap round to a huge room. With no room
    // left, argument_batches still yields batches of one unit each.
    left = left > size ? left - size : 0;
  }
  return left / 2;
}

UnitsShow show_units(const std::vector<std::string>& units, const std::vector<std::string>& keys) {
  UnitsShow show;
  std::string wanted;
  for (const std::string& key : keys) wanted += (wanted.empty() ? "" : ",") + key;
  const Argv fixed{"systemctl", "show", "-p", wanted};
  // No units means no batches and so no call, which matters because systemctl show without a unit
  // prints the properties of the manager itself.
  for (const std::vector<std::string>& batch : argument_batches(fixed, units, argument_room())) {
    Argv argv = fixed;
    argv.insert(argv.end(), batch.begin(), batch.end());
    std::string output;
    show.result = started(run_and_capture(argv, output));
    if (show.result.status != 0) {
      // Drops the blocks of earlier batches too, so that a caller never takes a partial list for
      // the answer.
      show.units.clear();
      return show;
    }
    // Blocks are separated by one empty line; a block is never empty, as
    // every asked property is printed, set or not.
    const size_t wanted_units = show.units.size() + batch.size();
    // Points into show.units, which may move its elements when it grows. It is null whenever a
    // block is added, so it is not used after such a move.
    UnitProperties* block = nullptr;
    for (const std::string_view line : lines_of(output)) {
      if (line.empty()) {
        block = nullptr;
      } else if (block || show.units.size() < wanted_units) {
        if (!block) block = &show.units.emplace_back();
        add_property(*block, line);
      }
    }
    // Blocks missing at the end of the output become empty maps, so the next batch's blocks still
    // start at their own index. If 3 units were asked and 2 blocks came, the third map is empty.
    show.units.resize(wanted_units);
  }
  return show;
}

// unit_server_ended reads the first three and main_process_end the next two; dropping one here
// would silently change what they answer.
const std::vector<std::string> WATCH_KEYS = {"ActiveState", "SubState", "NRestarts", "ExecMainCode", "ExecMainStatus",
                                             "Result"};

std::string unit_property(const UnitProperties& properties, const std::string& key) {
  const auto found = properties.find(key);
  return found == properties.end() ? std::string() : found->second;
}

std::optional<long long> unit_number(const UnitProperties& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  const std::string& text = found->second;
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Refuses text that is only partly a number or doesn't fit a long long, so that such a value
  // reads as unknown and not as 0.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// Code 1 with status 3 is an exit with status 3; code 2 with status 9 is an end by signal 9,
// marked by the true flag. Any other code, such as the 0 shown while the process still runs, gives
// nothing.
std::optional<ProcessEnd> main_process_end(const UnitProperties& properties) {
  const std::optional<long long> code = unit_number(properties, "ExecMainCode");
  const std::optional<long long> status = unit_number(properties, "ExecMainStatus");
  if (!code || !status) return std::nullopt;
  if (*code == EXITED) return ProcessEnd{false, static_cast<int>(*status)};
  if (*code == KILLED || *code == DUMPED) return ProcessEnd{true, static_cast<int>(*status)};
  return std::nullopt;
}

bool unit_server_ended(const UnitProperties& properties, std::optional<long long> fewest_restarts) {
  const std::string active = unit_property(properties, "ActiveState");
  if (active == "failed" || active == "inactive" || active == "deactivating") return true;
  // A unit waiting for its restart shows ActiveState activating, which the test above lets
  // through.
  if (unit_property(properties, "SubState") == "auto-restart") return true;
  const std::optional<long long> restarts = unit_number(properties, "NRestarts");
  // Catches a server that ended and was started again between two looks: with a fewest of 2, a
  // count of 3 means it ended, though the unit looks active now. Without both counts this test
  // can't tell and says no.
  return restarts && fewest_restarts && *restarts > *fewest_restarts;
}

UnitWatch watch_unit(const std::string& unit, const UnitProperties* before, std::chrono::milliseconds grace) {
  // The steady clock keeps the grace period right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::optional<long long> fewest = before ? unit_number(*before, "NRestarts") : std::nullopt;
  UnitWatch watch;
  for (;;) {
    UnitShow show = show_unit(unit, WATCH_KEYS);
    watch.result = show.result;
    watch.properties = std::move(show.properties);
    if (watch.result.status != 0) return watch;
    watch.ended = unit_server_ended(watch.properties, fewest);
    if (watch.ended) return watch;
    if (const std::optional<long long> restarts = unit_number(watch.properties, "NRestarts")) {
      // Follows the count down when systemd resets it. If it was 5 before the start and 0 after, a
      // later 1 shows a restart, which a comparison with 5 would miss.
      fewest = fewest ? std::min(*fewest, *restarts) : *restarts;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the look, so even a grace of zero gives one look.
    if (now >= deadline) return watch;
    // The last sleep is cut to the time left: a grace of 500 ms gives looks at about 0, 200, 400
    // and 500 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(WATCH_INTERVAL, deadline - now));
  }
}

// Narrower than UnitUse's `active`: a unit that is activating or deactivating is in use but does
// not count as running here.
bool unit_running(const UnitProperties& properties) {
  const std::string active = unit_property(properties, "ActiveState");
  return active == "active" || active == "reloading";
}

bool unit_enabled(const UnitProperties& properties) {
  const std::string file_state = unit_property(properties, "UnitFileState");
  return file_state == "enabled" || file_state == "enabled-runtime";
}

UnitUse unit_in_use(const std::string& unit) {
  return unit_use_of(show_unit(unit, {"ActiveState", "UnitFileState", "ControlGroup"}));
}

UnitUse unit_use_of(const UnitShow& show) {
  UnitUse use;
  use.result = show.result;
  if (show.result.status != 0) return use;
  use.file_state = unit_property(show.properties, "UnitFileState");
  use.active_state = unit_property(show.properties, "ActiveState");
  use.control_group = unit_property(show.properties, "ControlGroup");
  use.enabled = unit_enabled(show.properties);
  // An absent ActiveState must be ruled out by itself, as an empty text also differs from inactive
  // and failed.
  use.active = !use.active_state.empty() && use.active_state != "inactive" && use.active_state != "failed";
  return use;
}

UnitHistory unit_history(const std::string& unit) {
  std::string output;
  UnitHistory history;
  // journalctl joins matches on different fields with AND and those on the same field with OR, so
  // an entry has to be from PID 1 and for this unit, with either of the two message IDs.
  history.result = started(run_and_capture({"journalctl", "--no-pager", "-q", "-o", "json", "-n",
                                            std::to_string(HISTORY_ENTRIES), "_PID=1", "UNIT=" + unit,
                                            std::string("MESSAGE_ID=") + UNIT_STARTED_ID,
                                            std::string("MESSAGE_ID=") + PROCESS_EXIT_ID},
                                           output));
  if (history.result.status == 0) history.runs = parse_unit_runs(output);
  return history;
}

// Walks the entries oldest first, remembering the latest start until an exit uses it up. The order
// matters: an exit listed before its start would get no length or that of another run.
std::vector<UnitRun> parse_unit_runs(std::string_view journal) {
  std::vector<UnitRun> runs;
  // The start that the next exit ends, when one was seen since the last exit.
  bool started = false;
  long long started_usec = 0;
  std::string started_boot;
  for (const std::string_view line : lines_of(journal)) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    const boost::json::object& entry = value.get_object();
    const std::optional<long long> when = entry_number(entry, "__REALTIME_TIMESTAMP");
    const std::string boot = entry_text(entry, "_BOOT_ID");
    if (!when) continue;
    const std::string id = entry_text(entry, "MESSAGE_ID");
    if (id == UNIT_STARTED_ID) {
      started = true;
      started_usec = *when;
      started_boot = boot;
      continue;
    }
    // Exits of control processes are passed over without clearing the start, which still belongs
    // to the main process.
    if (id != PROCESS_EXIT_ID || entry_text(entry, "MESSAGE").find(MAIN_PROCESS_EXITED) == std::string_view::npos) continue;
    const std::string code = entry_text(entry, "EXIT_CODE");
    const std::optional<long long> status = entry_number(entry, "EXIT_STATUS");
    if (!status || (code != "exited" && code != "killed" && code != "dumped")) continue;
    UnitRun run{{code != "exited", static_cast<int>(*status)}, *when, std::nullopt};
    // A start at 1000000 and an exit at 4500000 give 3500000 microseconds. The length stays
    // unknown when the boots differ or when the clock was set back, which would make it negative.
    if (started && started_boot == boot && *when >= started_usec) run.lasted_usec = *when - started_usec;
    // Without this, a second exit whose start is not among the entries would be measured from the
    // earlier run's start.
    started = false;
    runs.push_back(run);
  }
  return runs;
}

int short_runs_in_a_row(const UnitHistory& history, std::chrono::microseconds shorter_than) {
  int count = 0;
  for (auto run = history.runs.rbegin(); run != history.runs.rend(); ++run) {
    // A run of unknown length ends the count just as a long one does. With lengths of 2, 40, 3 and
    // 1 seconds, oldest first, and a limit of 10 seconds, the answer is 2.
    if (!run->lasted_usec || *run->lasted_usec >= shorter_than.count()) break;
    ++count;
  }
  return count;
}

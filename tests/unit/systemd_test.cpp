#include "control/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// What start and restart make of the unit that they have just started.
TEST(UnitServerEnded, EndedWhenTheUnitStoppedWaitsToRestartOrRestarted) {
  const struct {
    UnitProperties properties;
    std::optional<long long> fewest_restarts;
    bool ended;
  } cases[] = {
      {{{"ActiveState", "active"}, {"SubState", "running"}, {"NRestarts", "0"}}, 0, false},
      {{{"ActiveState", "activating"}, {"SubState", "auto-restart"}, {"NRestarts", "0"}}, 0, true},
      {{{"ActiveState", "failed"}, {"SubState", "failed"}}, std::nullopt, true},
      {{{"ActiveState", "inactive"}, {"SubState", "dead"}}, std::nullopt, true},
      {{{"ActiveState", "deactivating"}, {"SubState", "stop-sigterm"}}, std::nullopt, true},
      // Restarted by systemd since the start, and running again.
      {{{"ActiveState", "active"}, {"SubState", "running"}, {"NRestarts", "3"}}, 2, true},
      // A count systemd reset at the start is no restart.
      {{{"ActiveState", "active"}, {"SubState", "running"}, {"NRestarts", "0"}}, 5, false},
      {{{"ActiveState", "active"}, {"SubState", "running"}, {"NRestarts", "4"}}, std::nullopt, false},
      // Nothing shown: nothing known to be wrong.
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_server_ended(c.properties, c.fewest_restarts), c.ended)
        << unit_property(c.properties, "ActiveState") << " " << unit_property(c.properties, "NRestarts");
  }
}

TEST(MainProcessEnd, ReadsHowTheMainProcessEnded) {
  const struct {
    const char* code;
    const char* status;
    std::optional<ProcessEnd> end;
  } cases[] = {
      {"1", "0", ProcessEnd{false, 0}},  {"1", "203", ProcessEnd{false, 203}}, {"2", "15", ProcessEnd{true, 15}},
      {"3", "11", ProcessEnd{true, 11}}, {"0", "0", std::nullopt},             {"", "", std::nullopt},
      {"x", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_process_end({{"ExecMainCode", c.code}, {"ExecMainStatus", c.status}}), c.end)
        << c.code << "/" << c.status;
  }
}

// systemd's journal entries for a unit's starts and its main process's ends,
// one JSON object a line, as `journalctl -o json` writes them.
namespace {

std::string entry(long long seconds, const char* id, const std::string& more, const char* boot = "b1") {
  return "{\"__REALTIME_TIMESTAMP\":\"" + std::to_string(seconds * 1000000) + "\",\"_BOOT_ID\":\"" + boot +
         "\",\"MESSAGE_ID\":\"" + id + "\"" + more + "}\n";
}

std::string started(long long seconds, const char* boot = "b1") {
  return entry(seconds, "39f53479d3a045ac8e11786248231fbf", ",\"MESSAGE\":\"Started u.\"", boot);
}

std::string exited(long long seconds, const char* code, const char* status, const char* boot = "b1",
                   const char* kind = "Main process") {
  return entry(seconds, "98e322203f7a4ed290d09fe03c09fe15",
               std::string(",\"MESSAGE\":\"u.service: ") + kind + " exited, code=" + code + "\",\"EXIT_CODE\":\"" +
                   code + "\",\"EXIT_STATUS\":\"" + status + "\"",
               boot);
}

}  // namespace

TEST(UnitRuns, PairsEachFailedEndWithTheStartBeforeItInTheSameBoot) {
  const std::vector<UnitRun> runs =
      parse_unit_runs(started(100) + exited(103, "killed", "9") + started(108) + exited(200, "exited", "1") +
                      // a start in one boot and an end in the next: no known length
                      started(300, "b0") + exited(301, "dumped", "6") +
                      // an end with no start before it
                      exited(400, "exited", "2"));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].end, (ProcessEnd{true, 9}));
  EXPECT_EQ(runs[0].ended_usec, 103000000);
  EXPECT_EQ(runs[0].lasted_usec, 3000000);
  EXPECT_EQ(runs[1].end, (ProcessEnd{false, 1}));
  EXPECT_EQ(runs[1].lasted_usec, 92000000);
  EXPECT_EQ(runs[2].end, (ProcessEnd{true, 6}));
  EXPECT_EQ(runs[2].lasted_usec, std::nullopt);
  EXPECT_EQ(runs[3].lasted_usec, std::nullopt);
}

TEST(UnitRuns, SkipsWhatIsNotTheEndOfTheMainProcess) {
  const std::string journal =
      started(1) + exited(2, "exited", "1", "b1", "Control process") +  // ExecStop= and the like
      exited(3, "stopped", "19") +                                      // not an end
      exited(4, "killed", "x") +                                        // no status
      "not json\n[1,2]\n{\"MESSAGE_ID\":\"98e322203f7a4ed290d09fe03c09fe15\"}\n" +
      // binary data: the journal writes it as an array of bytes
      entry(5, "98e322203f7a4ed290d09fe03c09fe15",
            ",\"MESSAGE\":[117,58],\"EXIT_CODE\":\"killed\",\"EXIT_STATUS\":\"9\"") +
      "{\"__REALTIME_TIMESTAMP\":\"6000000\",\"MESSAGE_ID\":\"98e322203f7a4ed290d09fe03c09fe15\"," +
      "\"MESSAGE\":\"u: Main process exited\",\"EXIT_CODE\":\"exited\",\"EXIT_STATUS\":\"3\"";  // cut short
  EXPECT_TRUE(parse_unit_runs(journal).empty());
  // The start still pairs with a later end of the main process.
  const std::vector<UnitRun> runs = parse_unit_runs(journal + "\n" + exited(7, "exited", "1"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].lasted_usec, 6000000);
}

TEST(UnitRuns, CountsShortRunsInARowFromTheLatest) {
  UnitHistory history;
  const auto run = [](std::optional<long long> seconds) {
    return UnitRun{{true, 9}, 0, seconds ? std::optional<long long>(*seconds * 1000000) : std::nullopt};
  };
  const std::chrono::seconds shorter_than{10};
  history.runs = {run(2), run(44), run(9), run(1)};
  EXPECT_EQ(short_runs_in_a_row(history, shorter_than), 2);
  history.runs = {run(1), run(1), run(10)};
  EXPECT_EQ(short_runs_in_a_row(history, shorter_than), 0);
  history.runs = {run(1), run(std::nullopt), run(1)};
  EXPECT_EQ(short_runs_in_a_row(history, shorter_than), 1);
  history.runs = {};
  EXPECT_EQ(short_runs_in_a_row(history, shorter_than), 0);
}

namespace {

// What an argument vector takes of the kernel's room: each string with its
// NUL byte and its pointer, and the null pointer that ends it.
size_t vector_bytes(const std::vector<std::string>& fixed, const std::vector<std::string>& batch) {
  size_t bytes = sizeof(char*);
  for (const auto* part : {&fixed, &batch}) {
    for (const std::string& argument : *part) bytes += argument.size() + 1 + sizeof(char*);
  }
  return bytes;
}

std::vector<size_t> batch_sizes(const std::vector<std::vector<std::string>>& batches) {
  std::vector<size_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch.size());
  return sizes;
}

}  // namespace

TEST(ArgumentBatches, FillsEachBatchUpToTheRoomInOrder) {
  const std::vector<std::string> fixed{"a"};  // 8 + 2 + 8 bytes
  std::vector<std::string> seven;
  for (int i = 0; i < 7; ++i) seven.push_back("u" + std::to_string(i));  // 3 + 8 bytes each
  const size_t three = vector_bytes(fixed, {"u0", "u1", "u2"});
  const struct {
    std::vector<std::string> units;
    size_t room;
    std::vector<size_t> sizes;
  } cases[] = {
      {{}, three, {}},
      {seven, 1000, {7}},
      {seven, three, {3, 3, 1}},      // exactly three fit
      {seven, three - 1, {2, 2, 2, 1}},
      {seven, 0, {1, 1, 1, 1, 1, 1, 1}},  // a unit always goes, one to a call at the least
      {{"u0", std::string(100, 'x'), "u2"}, three, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", " + std::to_string(c.units.size()) + " units");
    const auto batches = argument_batches(fixed, c.units, c.room);
    EXPECT_EQ(batch_sizes(batches), c.sizes);
    std::vector<std::string> merged;
    for (const auto& batch : batches) merged.insert(merged.end(), batch.begin(), batch.end());
    EXPECT_EQ(merged, c.units);
  }
}

// Eighty thousand registrations overflow one argument vector; each batch
// fits the room, which is well under the system's limit.
TEST(ArgumentBatches, SplitsEightyThousandUnitsIntoVectorsThatFit) {
  const std::vector<std::string> fixed{"systemctl", "show", "-p", "ActiveState,SubState,MainPID,UnitFileState,ControlGroup"};
  std::vector<std::string> units;
  for (int i = 0; i < 80000; ++i) units.push_back("assettocorsa@fleet-" + std::to_string(100000 + i) + ".service");
  const size_t room = argument_room();
  ASSERT_GT(room, size_t{4096});
  ASSERT_LT(room, static_cast<size_t>(sysconf(_SC_ARG_MAX)));
  const auto batches = argument_batches(fixed, units, room);
  if (vector_bytes(fixed, units) > room) {  // so with the usual 8 MiB stack
    EXPECT_GT(batches.size(), 1u);
  }
  size_t next = 0;
  for (const auto& batch : batches) {
    EXPECT_LE(vector_bytes(fixed, batch), room);
    for (const std::string& unit : batch) ASSERT_EQ(unit, units[next++]);
  }
  EXPECT_EQ(next, units.size());
}

namespace {

// A stand-in for systemctl, first on PATH while it lives: `systemctl show -p
// KEYS UNIT...` prints a block per unit (its name as Id), separated by empty
// lines, and fails when asked about a unit named fail.service. The
// environment is filled so that only some hundreds of bytes of arguments
// are left to a call, as eighty thousand units would leave none; both are
// put back as they were.
class CrampedSystemctl {
 public:
  CrampedSystemctl() {
    char name[] = "/tmp/zarv-systemctl.XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = name;
    const std::string script = dir_ + "/systemctl";
    std::FILE* out = std::fopen(script.c_str(), "w");
    if (!out) return;
    std::fputs(
        "#!/bin/sh\n"
        "shift 3\n"
        "first=1\n"
        "for unit; do\n"
        "  [ \"$unit\" = fail.service ] && exit 1\n"
        "  [ $first = 1 ] || echo\n"
        "  first=0\n"
        "  printf 'Id=%s\\nActiveState=active\\n' \"$unit\"\n"
        "done\n",
        out);
    std::fclose(out);
    if (chmod(script.c_str(), 0755) != 0) return;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    // Each variable at most 100,000 bytes, under the kernel's limit for one.
    const long limit = sysconf(_SC_ARG_MAX);
    for (int i = 0; limit > 0 && argument_room() > LEFT; ++i) {
      const std::string name = "ZARV_TEST_FILL_" + std::to_string(i);
      const size_t over = (argument_room() - LEFT) * 2;
      const size_t size = std::min<size_t>(100000, over > name.size() + 10 ? over - name.size() - 10 : 1);
      setenv(name.c_str(), std::string(size, 'x').c_str(), 1);
      fills_.push_back(name);
    }
    ready_ = true;
  }
  ~CrampedSystemctl() {
    for (const std::string& name : fills_) unsetenv(name.c_str());
    if (!dir_.empty()) {
      setenv("PATH", old_path_.c_str(), 1);
      std::remove((dir_ + "/systemctl").c_str());
      rmdir(dir_.c_str());
    }
  }
  CrampedSystemctl(const CrampedSystemctl&) = delete;
  CrampedSystemctl& operator=(const CrampedSystemctl&) = delete;

  bool ready() const { return ready_; }
  // The room left to a call's arguments, at most.
  static constexpr size_t LEFT = 1000;

 private:
  std::string dir_;
  std::string old_path_;
  std::vector<std::string> fills_;
  bool ready_ = false;
};

}  // namespace

TEST(ShowUnits, AsksInBatchesAndMergesTheAnswersInOrder) {
  std::vector<std::string> units;
  for (int i = 0; i < 200; ++i) units.push_back("fleet-" + std::to_string(i) + ".service");
  const std::vector<std::string> keys{"Id", "ActiveState"};
  const CrampedSystemctl systemctl;
  ASSERT_TRUE(systemctl.ready());
  ASSERT_LE(argument_room(), CrampedSystemctl::LEFT);
  ASSERT_GT(argument_batches({"systemctl", "show", "-p", "Id,ActiveState"}, units, argument_room()).size(), 3u);

  const UnitsShow show = show_units(units, keys);
  EXPECT_EQ(show.result.status, 0);
  ASSERT_EQ(show.units.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(unit_property(show.units[i], "Id"), units[i]) << i;

  // One failed call, a later batch's, fails the whole answer.
  units[150] = "fail.service";
  const UnitsShow failed = show_units(units, keys);
  EXPECT_NE(failed.result.status, 0);
  EXPECT_TRUE(failed.units.empty());
}

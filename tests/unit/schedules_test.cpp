/*
 * Checks the handling of systemd timer schedules: reading the next-run time that systemctl shows,
 * writing and reading back drop-in text, judging a timer's state from its properties, building
 * unit names, and finding, writing and deleting drop-ins on disk. The time checks depend on the
 * process-wide TZ variable, so InZone sets it for one scope and restores it. The disk checks pass
 * a fresh temporary directory as the unit directory to each call, and the fixture removes it
 * afterwards. The other checks work on strings and property maps alone.
 */
#include "control/schedules.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Runs with TZ set to `zone`, and puts back what was there.
class InZone {
 public:
  explicit InZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ at once; not every local-time function rereads it by
    // itself.
    tzset();
  }
  ~InZone() {
    // An unset TZ and an empty one mean different zones, so a variable that was not there is
    // removed, not set to "".
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// NextElapseUSecRealtime as systemctl show prints it, in the local zone.
TEST(ShownTimestampSeconds, ReadsTheLocalTimeThatSystemctlShows) {
  const struct {
    const char* zone;
    const char* shown;
    // Seconds since the epoch, or nullopt where the text must be refused. The first two cases are
    // one instant: 05:00 in Tokyo is 20:00 UTC the day before. The two Berlin readings of 02:30
    // lie 3600 apart.
    std::optional<long long> seconds;
  } cases[] = {
      {"UTC", "Mon 2027-01-04 20:00:00 UTC", 1799092800},
      {"Asia/Tokyo", "Tue 2027-01-05 05:00:00 JST", 1799092800},
      // The hour that the end of daylight-saving time repeats: the
      // abbreviation tells which.
      {"Europe/Berlin", "Sun 2026-10-25 02:30:00 CEST", 1792888200},
      {"Europe/Berlin", "Sun 2026-10-25 02:30:00 CET", 1792891800},
      // systemctl leaves out a zone that does not fit.
      {"UTC", "Mon 2027-01-04 20:00:00", 1799092800},
      // A time that the start of daylight-saving time skips, another zone's
      // time, and no time at all are nothing.
      {"Europe/Berlin", "Sun 2027-03-28 02:30:00 CET", std::nullopt},
      {"UTC", "Tue 2027-01-05 05:00:00 JST", std::nullopt},
      {"UTC", "", std::nullopt},
      {"UTC", "n/a", std::nullopt},
      {"UTC", "Mon 2027-1-04 20:00:00 UTC", std::nullopt},
      {"UTC", "Mon 2027-01-04 20:00:00UTC", std::nullopt},
      {"UTC", "Mon 2027-13-04 20:00:00 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    // Has to be in place before the call below, and is undone at the end of each round, so no case
    // sees the zone of the one before.
    const InZone zone(c.zone);
    EXPECT_EQ(shown_timestamp_seconds(c.shown), c.seconds) << c.zone << ": " << c.shown;
  }
}

TEST(DropIn, HoldsTheExpressionAfterTheReset) {
  for (const char* expression : {"*-*-* 05:00:00 Asia/Tokyo", "Mon..Fri 18:00", "*:0/15"}) {
    const std::string text = drop_in_text(expression);
    EXPECT_EQ(expression_of_drop_in(text), expression);
    // The empty OnCalendar= clears the times set before it; without it systemd would add the new
    // expression to those of the timer unit.
    EXPECT_NE(text.find("\n[Timer]\nOnCalendar=\nOnCalendar=" + std::string(expression) +
                        "\nPersistent=false\nAccuracySec=1s\n"),
              std::string::npos)
        << text;
  }
  // As an administrator may have edited one: the last expression counts.
  EXPECT_EQ(expression_of_drop_in("[Timer]\nOnCalendar=\n  OnCalendar = x\nOnCalendar=daily  \nOnCalendar=\n"), "daily");
  // Empty assignments count for nothing: above, "daily" outlives the reset that follows it, and
  // here, with resets alone, the answer is an empty string.
  EXPECT_EQ(expression_of_drop_in("[Timer]\nOnCalendar=\n"), "");
  EXPECT_EQ(expression_of_drop_in(""), "");
}

// An expression is written into a line of the drop-in, so a line break in it would start a setting
// of its own, as "Unit=x" would here. The empty string passes: this check looks at characters, not
// at whether there is an expression.
TEST(FitsInOneLine, RefusesControlCharacters) {
  EXPECT_TRUE(fits_in_one_line("*-*-* 05:00:00 Asia/Tokyo"));
  EXPECT_TRUE(fits_in_one_line(""));
  for (const char* text : {"05:00\nUnit=x", "05:00\r", "\t05:00", "05:00\x7f", "\x1b[2J"})
    EXPECT_FALSE(fits_in_one_line(text)) << text;
}

TEST(ScheduleOf, TellsWhatTheTimerShows) {
  // The timestamps below end in UTC, and one that names another zone than the local one reads as
  // nothing.
  const InZone zone("UTC");
  const ScheduleFile file{"a-b", ScheduledAction::stop, "01:00"};
  const UnitProperties waiting = {{"LoadState", "loaded"}, {"ActiveState", "active"}, {"UnitFileState", "enabled"},
                                  {"NextElapseUSecRealtime", "Mon 2027-01-04 20:00:00 UTC"}};
  const Schedule active = schedule_of(file, &waiting);
  EXPECT_EQ(active.timer, "zarv-stop@a-b.timer");
  EXPECT_TRUE(active.known && active.active && active.enabled);
  EXPECT_EQ(active.state, "active");
  EXPECT_EQ(active.next_run, 1799092800);

  // The same next time as above, but on an inactive timer: next_run must stay empty, since the
  // timer will not fire.
  const UnitProperties stopped = {{"LoadState", "loaded"}, {"ActiveState", "inactive"}, {"UnitFileState", "disabled"},
                                  {"NextElapseUSecRealtime", "Mon 2027-01-04 20:00:00 UTC"}};
  const Schedule inactive = schedule_of(file, &stopped);
  EXPECT_FALSE(inactive.active || inactive.enabled || inactive.next_run);
  EXPECT_EQ(inactive.state, "inactive");

  // LoadState wins over ActiveState here: the state reads "not-found", not "inactive".
  const UnitProperties missing = {{"LoadState", "not-found"}, {"ActiveState", "inactive"}};
  EXPECT_EQ(schedule_of(file, &missing).state, "not-found");

  // A null pointer stands for properties that could not be had. The schedule is then not known,
  // yet it keeps the expression, which comes from the file.
  const Schedule unknown = schedule_of(file, nullptr);
  EXPECT_FALSE(unknown.known || unknown.active);
  EXPECT_EQ(unknown.expression, "01:00");
}

TEST(UnitNames, TheNameGoesInVerbatim) {
  // The C++ literal is a\x2db, and the backslash sequence reaches the unit name neither decoded
  // nor escaped again.
  EXPECT_EQ(timer_unit("a\\x2db", ScheduledAction::restart), "zarv-restart@a\\x2db.timer");
  EXPECT_EQ(timer_service("a@b:c.d", ScheduledAction::start), "zarv-start@a@b:c.d.service");
  EXPECT_EQ(schedule_drop_in("x", ScheduledAction::stop, "/u"), "/u/zarv-stop@x.timer.d/schedule.conf");
  for (const ScheduledAction action : SCHEDULED_ACTIONS) EXPECT_EQ(action_of_word(action_word(action)), action);
  EXPECT_FALSE(action_of_word("reboot"));
}

class ScheduleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarv-schedules-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed its assertion; dir_ is then empty and there is nothing
    // to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void put(const std::string& entry, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(dir_ + "/" + entry);
    std::ofstream(dir_ + "/" + entry + "/" + file) << text;
  }

  std::string dir_;
};

TEST_F(ScheduleFiles, FindsTheDropInsThatZarvWrites) {
  put("zarv-start@b.timer.d", "schedule.conf", drop_in_text("18:00"));
  put("zarv-stop@a.timer.d", "schedule.conf", drop_in_text("01:00"));
  put("zarv-restart@a.timer.d", "schedule.conf", drop_in_text("05:00"));
  put("zarv-restart@a\\x2db.timer.d", "schedule.conf", drop_in_text("06:00"));
  // Not schedules: an administrator's own drop-in alone, another action,
  // a name systemd can't take, another unit, a timer without its '.d'.
  put("zarv-stop@c.timer.d", "zz-admin.conf", "[Timer]\n");
  put("zarv-reboot@a.timer.d", "schedule.conf", drop_in_text("07:00"));
  put("zarv-restart@a b.timer.d", "schedule.conf", drop_in_text("07:00"));
  put("zarv-metrics.timer.d", "schedule.conf", drop_in_text("07:00"));
  put("zarv-restart@.timer.d", "schedule.conf", drop_in_text("07:00"));
  std::ofstream(dir_ + "/zarv-restart@d.timer") << "[Timer]\n";

  std::vector<std::string> found;
  for (const ScheduleFile& file : schedule_files(dir_))
    found.push_back(file.name + " " + action_word(file.action) + " " + file.expression);
  // Sorted by name and then by action, not in the order of creation above: b was put first and
  // comes last.
  EXPECT_EQ(found, (std::vector<std::string>{"a restart 05:00", "a stop 01:00", "a\\x2db restart 06:00", "b start 18:00"}));

  const std::vector<ScheduleFile> of_a = schedule_files_of("a", dir_);
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_EQ(of_a[1].expression, "01:00");
  // The directory for "a b" does exist, put there above; the name alone rules it out.
  EXPECT_TRUE(schedule_files_of("a b", dir_).empty());
  EXPECT_TRUE(schedule_files(dir_ + "/missing").empty());
}

TEST_F(ScheduleFiles, WritesReplacesAndDeletes) {
  write_schedule("a", ScheduledAction::restart, "05:00", dir_);
  // A second write for the same name and action replaces the first, so the file must hold 06:00
  // alone.
  write_schedule("a", ScheduledAction::restart, "06:00", dir_);
  const std::string drop_in = schedule_drop_in("a", ScheduledAction::restart, dir_);
  std::ifstream in(drop_in);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, drop_in_text("06:00"));
  EXPECT_TRUE(delete_schedule("a", ScheduledAction::restart, dir_));
  EXPECT_FALSE(std::filesystem::exists(schedule_drop_in_dir("a", ScheduledAction::restart, dir_)));
  // The result tells whether there was a schedule to delete, so a repeated call returns false and
  // does not fail.
  EXPECT_FALSE(delete_schedule("a", ScheduledAction::restart, dir_));
  // What else is in the directory stays, and the directory with it.
  write_schedule("b", ScheduledAction::stop, "05:00", dir_);
  put("zarv-stop@b.timer.d", "zz-admin.conf", "[Timer]\n");
  EXPECT_TRUE(delete_schedule("b", ScheduledAction::stop, dir_));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/zarv-stop@b.timer.d/zz-admin.conf"));
  EXPECT_FALSE(std::filesystem::exists(schedule_drop_in("b", ScheduledAction::stop, dir_)));
}

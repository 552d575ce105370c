#include "control/systemd.hpp"

#include <gtest/gtest.h>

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

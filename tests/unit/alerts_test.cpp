#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/alert_config.hpp"
#include "control/alert_gate.hpp"
#include "control/alert_sinks.hpp"
#include "control/unit_failure.hpp"

namespace {

TEST(SinkName, ShowsNoPartOfAWebhookButItsSchemeAndHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://discord.com/api/webhooks/1/TOKEN", "webhook (https://discord.com)"},
      {"https://hooks.slack.com/services/T/B/TOKEN?x=1#y", "webhook (https://hooks.slack.com)"},
      {"http://user:TOKEN@example.com:8080/hook", "webhook (http://example.com:8080)"},
      {"http://127.0.0.1:9/", "webhook (http://127.0.0.1:9)"},
      {"https://example.com?TOKEN", "webhook (https://example.com)"},
  };
  for (const auto& [url, name] : cases) {
    EXPECT_EQ(sink_name({AlertSink::Kind::webhook, url, 1}), name) << url;
  }
  EXPECT_EQ(sink_name({AlertSink::Kind::mail, "ops@example.com", 1}), "mail (ops@example.com)");
}

TEST(RetryAfter, TakesTheBodysSecondsElseTheHeadersWholeSeconds) {
  struct Case {
    std::string body, header;
    double seconds;
  };
  const Case cases[] = {
      {R"({"message": "You are being rate limited.", "retry_after": 0.25, "global": false})", "7", 0.25},
      {R"({"retry_after": 3})", "", 3},
      {"", "2", 2},
      {"not json", "12", 12},
      {R"({"retry_after": "soon"})", "1", 1},
      {R"({"retry_after": -1})", "", -1},
      {"", "Wed, 21 Oct 2015 07:28:00 GMT", -1},
      {"", "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.body, c.header), c.seconds) << c.body << " / " << c.header;
}

TEST(FailureReport, PrefersTheHandlersEnvironmentForItsOwnUnit) {
  const std::string unit = "assettocorsa@alpha.service";
  const UnitProperties shown = {{"Result", "start-limit-hit"}, {"ExecMainCode", "2"}, {"ExecMainStatus", "9"},
                                {"NRestarts", "5"}, {"InvocationID", "aa"}};
  const std::vector<std::string> monitor = {"PATH=/bin", "MONITOR_UNIT=" + unit, "MONITOR_SERVICE_RESULT=exit-code",
                                            "MONITOR_EXIT_CODE=exited", "MONITOR_EXIT_STATUS=3",
                                            "MONITOR_INVOCATION_ID=bb"};
  FailureReport report = failure_report(unit, monitor, shown);
  EXPECT_EQ(std::tie(report.result, report.exit_code, report.exit_status, report.invocation_id),
            std::make_tuple("exit-code", "exited", "3", "bb"));
  EXPECT_EQ(report.restarts, 5);
  EXPECT_TRUE(report.from_monitor);
  // Another unit's handler environment, or none: as systemctl show says.
  for (const std::vector<std::string>& other : {std::vector<std::string>{"MONITOR_UNIT=assettocorsa@beta.service",
                                                                        "MONITOR_SERVICE_RESULT=exit-code"},
                                               std::vector<std::string>{}}) {
    report = failure_report(unit, other, shown);
    EXPECT_EQ(std::tie(report.result, report.exit_code, report.exit_status, report.invocation_id),
              std::make_tuple("start-limit-hit", "killed", "KILL", "aa"));
    EXPECT_FALSE(report.from_monitor);
  }
  report = failure_report(unit, {}, {});
  EXPECT_TRUE(report.result.empty() && report.exit_status.empty() && !report.restarts);
}

TEST(UnitFailure, OnlyAFailedUnit) {
  EXPECT_FALSE(unit_failure({{"ActiveState", "activating"}, {"Result", "exit-code"}}).has_value());
  const std::optional<UnitFailure> failure =
      unit_failure({{"ActiveState", "failed"}, {"Result", "exit-code"}, {"ExecMainCode", "1"},
                    {"ExecMainStatus", "3"}, {"NRestarts", "5"}});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->result, "exit-code");
  EXPECT_EQ(failure->end, (ProcessEnd{false, 3}));
  EXPECT_EQ(failure->restarts, 5);
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the stamps are root's";
    char pattern[] = "/tmp/zarv-gate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/run";
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::string stamp() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) return entry.path();
    return "";
  }
  std::string root_;
  std::string dir_;
};

TEST_F(Gate, OnePerNameWithinTheInterval) {
  constexpr std::chrono::seconds TEN_MINUTES{600};
  EXPECT_EQ(pass_alert_gate(dir_, "alpha", TEN_MINUTES).outcome, AlertGate::Outcome::open);
  const AlertGate again = pass_alert_gate(dir_, "alpha", TEN_MINUTES);
  EXPECT_EQ(again.outcome, AlertGate::Outcome::recent);
  ASSERT_TRUE(again.sent_at.has_value());
  EXPECT_LE(std::abs(*again.sent_at - time(nullptr)), 5);
  EXPECT_EQ(pass_alert_gate(dir_, "beta", TEN_MINUTES).outcome, AlertGate::Outcome::open);
  // Once the interval has passed, it goes again.
  EXPECT_EQ(pass_alert_gate(dir_, "alpha", std::chrono::seconds{0}).outcome, AlertGate::Outcome::open);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Gate, AStampThatIsNoneOrFromTheFutureHoldsNothingBack) {
  constexpr std::chrono::seconds TEN_MINUTES{600};
  ASSERT_EQ(pass_alert_gate(dir_, "alpha", TEN_MINUTES).outcome, AlertGate::Outcome::open);
  const std::string path = stamp();
  for (const char* text : {"garbage", "", "99999999999999 1\n", "12"}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(pass_alert_gate(dir_, "alpha", TEN_MINUTES).outcome, AlertGate::Outcome::open) << text;
  }
}

TEST_F(Gate, AStampOthersCouldWriteIsNotBelieved) {
  constexpr std::chrono::seconds TEN_MINUTES{600};
  ASSERT_EQ(pass_alert_gate(dir_, "alpha", TEN_MINUTES).outcome, AlertGate::Outcome::open);
  ASSERT_EQ(chmod(stamp().c_str(), 0666), 0);
  const AlertGate gate = pass_alert_gate(dir_, "alpha", TEN_MINUTES);
  EXPECT_EQ(gate.outcome, AlertGate::Outcome::unknown);
  EXPECT_NE(gate.reason.find("not a regular file that only root can change"), std::string::npos) << gate.reason;
}

}  // namespace

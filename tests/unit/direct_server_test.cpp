#include "control/direct_server.hpp"

#include <regex.h>

#include <gtest/gtest.h>

#include "other_user.hpp"

namespace {

// pkill -f matches an extended regular expression against the command line
// with its arguments joined by spaces.
bool pkill_matches(const std::string& pattern, const std::string& command_line) {
  regex_t regex;
  if (regcomp(&regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = regexec(&regex, command_line.c_str(), 0, nullptr, 0) == 0;
  regfree(&regex);
  return matched;
}

}  // namespace

TEST(DirectStopPattern, MatchesOnlyTheLaunchedCommandLine) {
  const std::string ac = "/home/steam/assetto_corsa/acServer";
  const std::string cfg = "/srv/a.b/cfg(1)/server_cfg.ini";
  const std::string entry = "/srv/[x]+*?{2}|^$\\/entry_list.ini";
  const std::string pattern = direct_stop_pattern({ac, cfg, entry});
  const std::string launched = ac + " -c " + cfg + " -e " + entry;

  EXPECT_TRUE(pkill_matches(pattern, launched));
  EXPECT_TRUE(pkill_matches(pattern, "/bin/sh " + launched));  // a script's interpreter first

  const std::string others[] = {
      ac + " -c " + cfg + " -e " + entry + ".old",           // longer entry path
      ac + " -c " + cfg + "x -e " + entry,                    // other cfg
      "/x" + launched,                                        // other executable ending alike
      ac + " -c /srv/aXb/cfg(1)/server_cfg.ini -e " + entry,  // '.' must not match any character
      ac + " -c " + cfg,                                      // partial
  };
  for (const std::string& other : others) EXPECT_FALSE(pkill_matches(pattern, other)) << other;
}

TEST(DirectStopPattern, MatchesWhatPkillShowsForUnprintableCharacters) {
  const std::string ac = "/opt/acServer";
  const std::string pattern = direct_stop_pattern({ac, "/srv/\x01\tサ/c.ini", "/e.ini"});
  const std::string shown[] = {
      ac + " -c /srv/" + std::string(2, '?') + "サ/c.ini -e /e.ini",  // UTF-8 locale: control characters as '?'
      ac + " -c /srv/" + std::string(5, '?') + "/c.ini -e /e.ini",    // C locale: each byte of サ as '?' too
  };
  for (const std::string& line : shown) EXPECT_TRUE(pkill_matches(pattern, line)) << line;
  EXPECT_FALSE(pkill_matches(pattern, ac + " -c /srv/" + std::string(2, '?') + "サ/d.ini -e /e.ini"));
}

TEST(DirectStopPattern, NeverStartsWithADash) {
  EXPECT_NE(direct_stop_pattern({"-x", "-c", "-e"}).front(), '-');
}

namespace {

constexpr uid_t NO_ACCOUNT = 4242;  // no passwd entry on a Debian host

OpenedExecutable opened_with(std::vector<ChangeableStep> changeable) {
  OpenedExecutable opened;
  opened.changeable = std::move(changeable);
  return opened;
}

}  // namespace

TEST(JudgeExecutable, TheOneUserWhoCanChangeAStepChoseWhatRuns) {
  using Kind = LaunchIdentity::Kind;
  using Refusal = LaunchIdentity::Refusal;
  const ChangeableStep nobodys_directory{"/srv/o", OTHER_UID, false};
  const ChangeableStep nobodys_link{"/srv/o/acServer", OTHER_UID, false};
  const ChangeableStep open_to_others{"/srv/w", 0, true};
  const ChangeableStep strangers{"/srv/x", NO_ACCOUNT, false};
  struct Case {
    const char* label;
    std::vector<ChangeableStep> changeable;
    Kind kind;
    std::optional<Refusal> refusal;
    ChangeableStep step;  // the step named
  };
  const Case cases[] = {
      {"nothing but root's", {}, Kind::root, std::nullopt, {}},
      {"one user, at two steps", {nobodys_directory, nobodys_link}, Kind::user, std::nullopt, nobodys_directory},
      {"a step open to others", {nobodys_directory, open_to_others}, Kind::refused, Refusal::others, open_to_others},
      {"two users", {nobodys_directory, strangers}, Kind::refused, Refusal::two_users, strangers},
      {"a user without an account", {strangers}, Kind::refused, Refusal::no_account, strangers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const LaunchIdentity identity = judge_executable(opened_with(c.changeable));
    EXPECT_EQ(identity.kind, c.kind);
    if (c.refusal) {
      EXPECT_EQ(identity.refusal, *c.refusal);
    }
    EXPECT_EQ((std::pair{identity.step.path, identity.step.owner}), (std::pair{c.step.path, c.step.owner}));
    if (c.kind == Kind::user) {
      EXPECT_EQ(identity.account->uid, OTHER_UID);
    }
  }
  EXPECT_EQ(judge_executable(opened_with({nobodys_directory, strangers})).other_step.path, nobodys_directory.path);

  OpenedExecutable relative = opened_with({});
  relative.relative_interpreter = "bin/sh";
  relative.relative_interpreter_of = "/srv/acServer";
  const LaunchIdentity refused = judge_executable(relative);
  EXPECT_EQ(refused.refusal, Refusal::relative_interpreter);
  EXPECT_EQ((std::pair{refused.step.path, refused.interpreter}), (std::pair<std::string, std::string>{"/srv/acServer", "bin/sh"}));

  OpenedExecutable missing;
  missing.error = ENOENT;
  EXPECT_EQ(judge_executable(missing).kind, Kind::unknown);
}

TEST(UserEnvironment, TheAccountsOwnWithOnlyTheLanguageAndTimeZoneKept) {
  const char* const inherited[] = {"API_TOKEN=t0ken", "LANG=ja_JP.UTF-8", "LANGUAGE=ja", "LC_TIME=C.UTF-8",
                                   "LC_ALL=C.UTF-8", "TZ=Asia/Tokyo", "PATH=/root/bin:/usr/bin", "HOME=/root",
                                   "LD_LIBRARY_PATH=/root/lib", "SSH_AUTH_SOCK=/tmp/agent", "LCX=1", "LANGX=1",
                                   "USER=root", "NOEQUALS", nullptr};
  EXPECT_EQ(user_environment("steam", "/home/steam", "/bin/bash", inherited),
            (std::vector<std::string>{"LANG=ja_JP.UTF-8", "LANGUAGE=ja", "LC_TIME=C.UTF-8", "LC_ALL=C.UTF-8",
                                      "TZ=Asia/Tokyo", "HOME=/home/steam", "USER=steam", "LOGNAME=steam",
                                      "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin"}));
}

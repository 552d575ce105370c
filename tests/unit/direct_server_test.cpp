/*
 * Checks the verdict on who a server runs as, and the environment built for that user.
 * judge_executable gets OpenedExecutable values filled in by hand, so no file has to be laid on
 * disk; what it finds about an owner is matched against OTHER_UID, which has an account here, and
 * NO_ACCOUNT, which must not have one. user_environment takes the inherited variables as an
 * argument, so the test can hand it a fixed list.
 */
#include "control/direct_server.hpp"

#include <gtest/gtest.h>

#include "other_user.hpp"

namespace {

constexpr uid_t NO_ACCOUNT = 4242;  // no passwd entry on a Debian host

// Leaves every field but the steps at its default, so the verdict rests on the list alone.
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
  // With two users, step holds the second one found and other_step the first: here /srv/x and
  // /srv/o.
  EXPECT_EQ(judge_executable(opened_with({nobodys_directory, strangers})).other_step.path, nobodys_directory.path);

  // The step list stays empty, which alone would mean root, so the refusal comes from the relative
  // interpreter.
  OpenedExecutable relative = opened_with({});
  relative.relative_interpreter = "bin/sh";
  relative.relative_interpreter_of = "/srv/acServer";
  const LaunchIdentity refused = judge_executable(relative);
  EXPECT_EQ(refused.refusal, Refusal::relative_interpreter);
  EXPECT_EQ((std::pair{refused.step.path, refused.interpreter}), (std::pair<std::string, std::string>{"/srv/acServer", "bin/sh"}));

  // An error outweighs the empty step list: the verdict is unknown, not root.
  OpenedExecutable missing;
  missing.error = ENOENT;
  EXPECT_EQ(judge_executable(missing).kind, Kind::unknown);
}

TEST(UserEnvironment, TheAccountsOwnWithOnlyTheLanguageAndTimeZoneKept) {
  // LCX and LANGX nearly match LC_ and LANG, and must be dropped; NOEQUALS has no '=' to split at;
  // the null pointer ends the array, as in environ.
  const char* const inherited[] = {"API_TOKEN=t0ken", "LANG=ja_JP.UTF-8", "LANGUAGE=ja", "LC_TIME=C.UTF-8",
                                   "LC_ALL=C.UTF-8", "TZ=Asia/Tokyo", "PATH=/root/bin:/usr/bin", "HOME=/root",
                                   "LD_LIBRARY_PATH=/root/lib", "SSH_AUTH_SOCK=/tmp/agent", "LCX=1", "LANGX=1",
                                   "USER=root", "NOEQUALS", nullptr};
  EXPECT_EQ(user_environment("steam", "/home/steam", "/bin/bash", inherited),
            (std::vector<std::string>{"LANG=ja_JP.UTF-8", "LANGUAGE=ja", "LC_TIME=C.UTF-8", "LC_ALL=C.UTF-8",
                                      "TZ=Asia/Tokyo", "HOME=/home/steam", "USER=steam", "LOGNAME=steam",
                                      "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin"}));
}

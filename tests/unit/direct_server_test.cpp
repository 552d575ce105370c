#include "control/direct_server.hpp"

#include <regex.h>

#include <gtest/gtest.h>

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

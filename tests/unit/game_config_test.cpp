/*
 * Follows a server's configuration from text to verdict: INI parsing, port values, the faults
 * found in the configuration and entry list together, clashes between plugin ports and UDP ports,
 * and the content directories the configuration asks for. cfg_with and entry_with write the texts,
 * with defaults that are free of faults, so a case changes little and names the faults it expects;
 * judge parses both and passes them on. The last tests lay a real tree and look content and files
 * up in it, partly as another user, which needs root.
 */
#include "control/game_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/ini_text.hpp"
#include "control/server_ports.hpp"
#include "other_user.hpp"

namespace {

using Kind = ConfigFault::Kind;

// A server_cfg.ini's [SERVER] with every key judged, each replaceable: a
// key given in `changes` takes that value, or is left out for "-".
std::string cfg_with(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // The defaults agree with TWO_CARS: both models are in CARS and MAX_CLIENTS=2 matches two
  // [CAR_N] sections. A change to one side needs the other changed too, or unrelated cases gain
  // faults.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"NAME", "test"},      {"CARS", "car_a;car_b"}, {"TRACK", "magione"}, {"CONFIG_TRACK", ""},
      {"MAX_CLIENTS", "2"},  {"UDP_PORT", "9600"},    {"TCP_PORT", "9600"}, {"HTTP_PORT", "8081"},
      {"LOOP_MODE", "1"},
  };
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& entry : keys) {
      if (entry.first == key) {
        entry.second = value;
        found = true;
      }
    }
    // A key outside the defaults, such as UDP_PLUGIN_LOCAL_PORT, is appended at the end of
    // [SERVER].
    if (!found) keys.emplace_back(key, value);
  }
  std::string text = "[SERVER]\n";
  for (const auto& [key, value] : keys) {
    // An empty value still writes KEY=, which keeps an empty key distinct from a missing one.
    if (value != "-") text += key + "=" + value + "\n";
  }
  return text;
}

// An entry list with one [CAR_N] for each (N, MODEL); a MODEL of "-" is
// left out (the section keeps its SKIN).
std::string entry_with(const std::vector<std::pair<int, std::string>>& cars) {
  // Sections come out in the order given, not by number, so a list can be written out of order.
  std::string text;
  for (const auto& [number, model] : cars) {
    text += "[CAR_" + std::to_string(number) + "]\n";
    if (model != "-") text += "MODEL=" + model + "\n";
    text += "SKIN=red\n\n";
  }
  return text;
}

const std::string TWO_CARS = entry_with({{0, "car_a"}, {1, "car_b"}});

// A case with malformed text fails here rather than by odd faults later. Both parsed texts are
// gone when this returns, so what callers read from the GameConfig has to be its own.
GameConfig judge(const std::string& cfg, const std::string& entry, Judging judging = {}) {
  const IniText cfg_text = parse_ini_text(cfg);
  const IniText entry_text = parse_ini_text(entry);
  EXPECT_EQ(cfg_text.error, "");
  EXPECT_EQ(entry_text.error, "");
  return judge_game_config(&cfg_text, &entry_text, judging);
}

std::vector<Kind> kinds(const GameConfig& config) {
  std::vector<Kind> found;
  for (const ConfigFault& fault : config.faults) found.push_back(fault.kind);
  return found;
}

}  // namespace

// The one reader: Windows line ends, a byte-order mark, spaces around '='
// and comments read as plain text does; a key or section twice makes the
// text unreadable; a section without keys is as if absent.
TEST(ParseIniText, ReadsWindowsTextAndRefusesDuplicates) {
  // The byte-order mark is the three bytes EF BB BF; if it were kept, the first line would not
  // start with ; and would not read as a comment. Within the value of CARS a ; starts no comment
  // and stays.
  const IniText windows = parse_ini_text("\xEF\xBB\xBF; saved on Windows\r\n[SERVER]\r\n  TRACK = magione \r\n"
                                         "# a comment\r\nCARS= a;b\r\n\r\n[CAR_0]\r\nMODEL=a\r\n");
  ASSERT_EQ(windows.error, "");
  ASSERT_EQ(windows.sections.size(), 2u);
  EXPECT_EQ(windows.sections[0].name, "SERVER");
  EXPECT_EQ(*windows.section("SERVER")->value("TRACK"), "magione");
  EXPECT_EQ(*windows.section("SERVER")->value("CARS"), "a;b");
  EXPECT_EQ(*windows.section("CAR_0")->value("MODEL"), "a");
  EXPECT_EQ(windows.section("SERVER")->value("track"), nullptr);  // keys are compared exactly

  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"[SERVER]\nUDP_PORT=1\nUDP_PORT=2\n", "3 行目: duplicate key name"},
      {"[CAR_0]\nMODEL=a\n[CAR_0]\nMODEL=b\n", "3 行目: duplicate section name"},
      {"[SERVER\nUDP_PORT=1\n", "1 行目: unmatched '['"},
      {"[SERVER]\nTRACK\n", "2 行目: '=' character not found in line"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const IniText text = parse_ini_text(c.text);
    EXPECT_EQ(text.error, c.error);
    // Nothing parsed before the error is handed out.
    EXPECT_TRUE(text.sections.empty());
  }

  // Neither the key before the first section nor the empty [CAR_0] shows up among the sections.
  const IniText empty_section = parse_ini_text("KEY=outside\n[CAR_0]\n[CAR_1]\nMODEL=a\n");
  ASSERT_EQ(empty_section.sections.size(), 1u);
  EXPECT_EQ(empty_section.sections[0].name, "CAR_1");
}

// A port is decimal digits, leading zeros read as decimal, 1-65535.
TEST(PortValue, BothSidesOfEachBoundary) {
  using Fault = PortValue::Fault;
  // The port is 0 for each fault. Twenty digits must come out as out of range, not wrap to some
  // valid number, and a comment after the number is not stripped, so it makes the value not
  // decimal.
  const struct {
    const char* text;
    Fault fault;
    int port;
  } cases[] = {
      {"0", Fault::out_of_range, 0},      {"1", Fault::none, 1},
      {"1023", Fault::none, 1023},        {"65535", Fault::none, 65535},
      {"65536", Fault::out_of_range, 0},  {"99999999999999999999", Fault::out_of_range, 0},
      {"09600", Fault::none, 9600},       {"0009600", Fault::none, 9600},
      {"", Fault::not_decimal, 0},        {"+9600", Fault::not_decimal, 0},
      {"-1", Fault::not_decimal, 0},      {"96 00", Fault::not_decimal, 0},
      {"0x2580", Fault::not_decimal, 0},  {"9600 ; game", Fault::not_decimal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PortValue value = port_value(c.text);
    EXPECT_EQ(value.fault, c.fault);
    EXPECT_EQ(value.port, c.port);
  }
}

TEST(JudgeGameConfig, ACompleteConfigurationHasNoFault) {
  const GameConfig config = judge(cfg_with({{"CONFIG_TRACK", "long"}}), TWO_CARS);
  EXPECT_EQ(kinds(config), std::vector<Kind>{});
  EXPECT_EQ(config.udp_port, 9600);
  EXPECT_EQ(config.plugin_port, std::nullopt);
  EXPECT_EQ(config.cars, (std::vector<std::string>{"car_a", "car_b"}));
  EXPECT_EQ(config.track, "magione");
  EXPECT_EQ(config.config_track, "long");
  // Kept as text, so a number too large for an integer, as in the next test, can still be shown as
  // written.
  EXPECT_EQ(config.max_clients, "2");
  EXPECT_EQ(config.car_sections, 2u);
}

// Each key of server_cfg.ini on both sides of what it may hold, for a
// server that runs as a user other than root (lowest port 1024).
TEST(JudgeGameConfig, TheKeysOfServerCfg) {
  // The second field says whether LOOP_MODE=0 counts as a fault.
  const Judging as_steam{1024, true};
  // A fault lists kind, key, section, the value as written and a number. The number is the port
  // for a privileged one, and the count of car sections when MAX_CLIENTS is above it: 3 clients
  // with two cars gives 2. Otherwise it is 0 in this table.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<ConfigFault> faults;
  } cases[] = {
      {"UDP_PORT 0", {{"UDP_PORT", "0"}}, {{Kind::port_out_of_range, KEY_UDP_PORT, "", "0", 0}}},
      {"UDP_PORT 1023", {{"UDP_PORT", "1023"}}, {{Kind::port_privileged, KEY_UDP_PORT, "", "1023", 1023}}},
      {"UDP_PORT 1024", {{"UDP_PORT", "1024"}}, {}},
      {"TCP_PORT 65535", {{"TCP_PORT", "65535"}}, {}},
      {"TCP_PORT 65536", {{"TCP_PORT", "65536"}}, {{Kind::port_out_of_range, KEY_TCP_PORT, "", "65536", 0}}},
      {"HTTP_PORT 09600", {{"HTTP_PORT", "09600"}}, {}},
      {"HTTP_PORT words", {{"HTTP_PORT", "eighty"}}, {{Kind::port_not_decimal, KEY_HTTP_PORT, "", "eighty", 0}}},
      {"HTTP_PORT empty", {{"HTTP_PORT", ""}}, {{Kind::port_not_decimal, KEY_HTTP_PORT, "", "", 0}}},
      {"TCP_PORT missing", {{"TCP_PORT", "-"}}, {{Kind::port_missing, KEY_TCP_PORT, "", "", 0}}},
      {"plugin port 0 is off", {{"UDP_PLUGIN_LOCAL_PORT", "0"}}, {}},
      {"plugin port 1023", {{"UDP_PLUGIN_LOCAL_PORT", "1023"}},
       {{Kind::plugin_port_privileged, KEY_PLUGIN_PORT, "", "1023", 1023}}},
      {"plugin port words", {{"UDP_PLUGIN_LOCAL_PORT", "on"}}, {{Kind::plugin_port_invalid, KEY_PLUGIN_PORT, "", "on", 0}}},
      {"MAX_CLIENTS 0", {{"MAX_CLIENTS", "0"}}, {{Kind::max_clients_not_positive, KEY_MAX_CLIENTS, "", "0", 0}}},
      {"MAX_CLIENTS 1", {{"MAX_CLIENTS", "1"}}, {}},
      {"MAX_CLIENTS 2, two cars", {{"MAX_CLIENTS", "2"}}, {}},
      {"MAX_CLIENTS 3, two cars", {{"MAX_CLIENTS", "3"}}, {{Kind::max_clients_above_cars, KEY_MAX_CLIENTS, "", "3", 2}}},
      {"MAX_CLIENTS past any count", {{"MAX_CLIENTS", "99999999999999999999"}},
       {{Kind::max_clients_above_cars, KEY_MAX_CLIENTS, "", "99999999999999999999", 2}}},
      {"MAX_CLIENTS negative", {{"MAX_CLIENTS", "-2"}}, {{Kind::max_clients_not_positive, KEY_MAX_CLIENTS, "", "-2", 0}}},
      {"MAX_CLIENTS missing", {{"MAX_CLIENTS", "-"}}, {{Kind::max_clients_missing, KEY_MAX_CLIENTS, "", "", 0}}},
      {"CARS with a trailing ;", {{"CARS", "car_a;car_b;"}}, {}},
      {"CARS of separators only", {{"CARS", ";;"}}, {{Kind::setting_empty, KEY_CARS, "", ";;", 0}}},
      {"CARS missing", {{"CARS", "-"}}, {{Kind::setting_missing, KEY_CARS, "", "", 0}}},
      {"TRACK empty", {{"TRACK", ""}}, {{Kind::setting_empty, KEY_TRACK, "", "", 0}}},
      {"TRACK missing", {{"TRACK", "-"}}, {{Kind::setting_missing, KEY_TRACK, "", "", 0}}},
      {"LOOP_MODE 0", {{"LOOP_MODE", "0"}}, {{Kind::loop_mode_zero, KEY_LOOP_MODE, "", "0", 0}}},
      {"LOOP_MODE missing", {{"LOOP_MODE", "-"}}, {}},
      // The order of the kinds, whatever the order of the keys.
      {"several", {{"LOOP_MODE", "0"}, {"TRACK", "-"}, {"UDP_PORT", "80"}, {"MAX_CLIENTS", "5"}},
       {{Kind::port_privileged, KEY_UDP_PORT, "", "80", 80},
        {Kind::max_clients_above_cars, KEY_MAX_CLIENTS, "", "5", 2},
        {Kind::setting_missing, KEY_TRACK, "", "", 0},
        {Kind::loop_mode_zero, KEY_LOOP_MODE, "", "0", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Whole lists are compared, so a case also fails on a fault it does not expect.
    EXPECT_EQ(judge(cfg_with(c.changes), TWO_CARS, as_steam).faults, c.faults);
  }
}

// What depends on the server rather than its files: root binds any port, and
// only a server that systemd restarts on failure alone stays down at LOOP_MODE=0.
TEST(JudgeGameConfig, TheServersUserAndManager) {
  // Ports 80 and 81 sit next to each other so that each lowest port splits them differently: with
  // 80 both pass, with 81 only UDP_PORT fails, with 1024 both fail.
  const std::string cfg = cfg_with({{"UDP_PORT", "80"}, {"UDP_PLUGIN_LOCAL_PORT", "81"}, {"LOOP_MODE", "0"}});
  EXPECT_EQ(kinds(judge(cfg, TWO_CARS, {1, false})), std::vector<Kind>{});
  EXPECT_EQ(kinds(judge(cfg, TWO_CARS, {80, false})), std::vector<Kind>{});
  EXPECT_EQ(kinds(judge(cfg, TWO_CARS, {81, false})), std::vector<Kind>{Kind::port_privileged});
  EXPECT_EQ(kinds(judge(cfg, TWO_CARS, {1024, true})),
            (std::vector<Kind>{Kind::port_privileged, Kind::plugin_port_privileged, Kind::loop_mode_zero}));
  const GameConfig config = judge(cfg, TWO_CARS, {1024, true});
  EXPECT_EQ(config.udp_port, 80);      // still compared with the others' ports
  EXPECT_EQ(config.plugin_port, 81);
}

TEST(JudgeGameConfig, TheCarsOfTheEntryList) {
  // Here the number is a car's: the lowest one when the list does not start at 0, and the missing
  // one for a gap, so CAR_0 and CAR_2 give 1. Faults about one model name the section instead. In
  // the case without MODEL, SKIN keeps the section from being dropped as empty.
  const struct {
    const char* label;
    std::string entry;
    std::vector<ConfigFault> faults;
  } cases[] = {
      {"a model not in CARS", entry_with({{0, "car_a"}, {1, "car_c"}}),
       {{Kind::model_not_in_cars, {}, "CAR_1", "car_c", 0}}},
      {"models are compared exactly", entry_with({{0, "car_a"}, {1, "Car_B"}}),
       {{Kind::model_not_in_cars, {}, "CAR_1", "Car_B", 0}}},
      {"no MODEL", entry_with({{0, "car_a"}, {1, "-"}}), {{Kind::model_missing, {}, "CAR_1", "", 0}}},
      {"an empty MODEL", entry_with({{0, "car_a"}, {1, ""}}), {{Kind::model_missing, {}, "CAR_1", "", 0}}},
      {"not from 0", entry_with({{1, "car_a"}, {2, "car_b"}}), {{Kind::cars_not_from_zero, {}, "", "", 1}}},
      {"a gap", entry_with({{0, "car_a"}, {2, "car_b"}}), {{Kind::cars_gap, {}, "", "", 1}}},
      {"out of order, no gap", entry_with({{1, "car_b"}, {0, "car_a"}}), {}},
      {"other sections are no cars", entry_with({{0, "car_a"}, {1, "car_b"}}) + "[CAR_x]\nMODEL=q\n[OTHER]\nMODEL=q\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(judge(cfg_with(), c.entry).faults, c.faults);
  }
  // Three sections for MAX_CLIENTS=3: the count is of [CAR_N] sections only.
  EXPECT_EQ(kinds(judge(cfg_with({{"MAX_CLIENTS", "3"}}), entry_with({{0, "car_a"}, {1, "car_b"}}) + "[CAR_x]\nMODEL=a\n")),
            std::vector<Kind>{Kind::max_clients_above_cars});
}

// A file that could not be read judges nothing that needs it.
TEST(JudgeGameConfig, OneFileAlone) {
  // CAR_0's model would be a fault against a CARS list without it, but with no configuration there
  // is nothing to compare, so the missing MODEL of CAR_2 and the gap at 1 are what remains.
  const IniText entry = parse_ini_text(entry_with({{0, "unknown"}, {2, "-"}}));
  const GameConfig without_cfg = judge_game_config(nullptr, &entry, {});
  EXPECT_EQ(kinds(without_cfg), (std::vector<Kind>{Kind::model_missing, Kind::cars_gap}));
  // MAX_CLIENTS=30 is no fault here because the number of cars is unknown; car_sections is empty,
  // not 0.
  const IniText cfg = parse_ini_text(cfg_with({{"MAX_CLIENTS", "30"}}));
  const GameConfig without_entry = judge_game_config(&cfg, nullptr, {});
  EXPECT_EQ(kinds(without_entry), std::vector<Kind>{});
  EXPECT_EQ(without_entry.car_sections, std::nullopt);
}

TEST(PluginPortClashes, APluginPortAgainstEveryUdpPort) {
  // Each result is a pair of positions in this list, the earlier first. At least one of the two
  // has to be a plugin port, so 4 and 5 are left out although both use 9800. A server's own two
  // ports can clash, as 0 and 1 do.
  const std::vector<UdpUse> uses = {
      {"a", KEY_UDP_PORT, 9600},      // 0
      {"a", KEY_PLUGIN_PORT, 9600},   // 1: a's own UDP_PORT
      {"b", KEY_UDP_PORT, 9700},      // 2
      {"c", KEY_PLUGIN_PORT, 9700},   // 3: b's UDP_PORT
      {"d", KEY_UDP_PORT, 9800},      // 4
      {"e", KEY_UDP_PORT, 9800},      // 5: two UDP_PORTs are not told here
      {"f", KEY_PLUGIN_PORT, 11000},  // 6
      {"g", KEY_PLUGIN_PORT, 11000},  // 7: two plugin ports
  };
  EXPECT_EQ(plugin_port_clashes(uses),
            (std::vector<std::pair<size_t, size_t>>{{0, 1}, {2, 3}, {6, 7}}));
}

TEST(ContentWanted, CarsTrackAndLayoutThatAreOneName) {
  // A name becomes a path part, so one with a slash or one that is .. is set aside as unusable; a
  // space is fine. The layout is looked for below its track.
  GameConfig config;
  config.cars = {"car_a", "a/b", "..", "car b"};
  config.track = "magione";
  config.config_track = "long";
  const ContentWanted wanted = content_wanted(config);
  EXPECT_EQ(wanted.paths, (std::vector<std::string>{"content/cars/car_a", "content/cars/car b",
                                                    "content/tracks/magione", "content/tracks/magione/long"}));
  EXPECT_EQ(wanted.unusable, (std::vector<std::pair<std::string_view, std::string>>{{KEY_CARS, "a/b"}, {KEY_CARS, ".."}}));

  // With an unusable track the layout has no directory to be under, so x yields neither a path nor
  // an entry of its own.
  config = GameConfig{};
  config.track = "../../etc";
  config.config_track = "x";
  EXPECT_EQ(content_wanted(config).paths, std::vector<std::string>{});
  EXPECT_EQ(content_wanted(config).unusable,
            (std::vector<std::pair<std::string_view, std::string>>{{KEY_TRACK, "../../etc"}}));
}

namespace {

// A working directory of its own under /tmp for each test, with another
// tree beside it for links to lead out to.
class ContentTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarv-content.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    // mkdtemp makes the directory 0700, which would stop the other user here before reaching base.
    ASSERT_EQ(chmod(name, 0755), 0);
    base = dir + "/game";
    outside = dir + "/elsewhere";
    // Parents come before children, as mkdir makes one level at a time.
    for (const std::string& d : {base, outside, outside + "/car", base + "/content", base + "/content/cars",
                                 base + "/content/tracks", base + "/content/cars/present"}) {
      check(mkdir(d.c_str(), 0755) == 0, "mkdir " + d);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The target is stored as given, and a relative one is resolved from the link's directory, not
  // from base.
  void link(const std::string& target, const std::string& at) {
    check(symlink(target.c_str(), (base + "/" + at).c_str()) == 0, "symlink " + at);
  }

  ContentLookup look_up(const std::string& path, const Account* as = nullptr) {
    const ContentLookups found = look_up_content(base, {path}, as);
    EXPECT_EQ(found.base_error, 0);
    // at() throws when the base could not be used and the list is empty, so the test fails instead
    // of reading past the end.
    return found.paths.at(0);
  }

  std::string dir, base, outside;
};

}  // namespace

TEST_F(ContentTree, EachKindOfEntryInTheWay) {
  using Found = ContentLookup::Found;
  std::ofstream(base + "/content/tracks/magione") << "a file in place of the track\n";
  check(mkfifo((base + "/content/cars/fifo").c_str(), 0644) == 0, "mkfifo");
  link("present", "content/cars/inside");
  link("../cars/present", "content/cars/up_and_back");
  link("nothing-here", "content/cars/dangling");
  link(outside + "/car", "content/cars/absolute");
  // From content/cars the three .. lead to content, base and dir, so elsewhere/car is reached
  // outside base. It exists, so the result is about where it lies, not whether it is there.
  link("../../../elsewhere/car", "content/cars/climbs_out");
  // The last field names the entry that stopped the lookup, relative to base: for magione/long
  // that is magione, the file in the way. It is empty when the directory was found.
  const struct {
    const char* path;
    Found found;
    const char* at;
  } cases[] = {
      {"content/cars/present", Found::directory, ""},
      {"content/cars/inside", Found::directory, ""},
      {"content/cars/up_and_back", Found::directory, ""},
      {"content/cars/missing", Found::missing, "content/cars/missing"},
      {"content/cars/fifo", Found::not_directory, "content/cars/fifo"},  // never opened: no wait
      {"content/tracks/magione", Found::not_directory, "content/tracks/magione"},
      {"content/tracks/magione/long", Found::not_directory, "content/tracks/magione"},
      {"content/cars/dangling", Found::dangling_link, "content/cars/dangling"},
      {"content/cars/absolute", Found::outside, "content/cars/absolute"},
      {"content/cars/climbs_out", Found::outside, "content/cars/climbs_out"},
      {"content/tracks/nowhere/long", Found::missing, "content/tracks/nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ContentLookup found = look_up(c.path);
    EXPECT_EQ(found.path, c.path);
    EXPECT_EQ(found.found, c.found);
    EXPECT_EQ(found.at, c.at);
  }
  // A base that is not a directory is reported apart from the paths.
  EXPECT_EQ(look_up_content(base + "/content/tracks/magione", {"x"}, nullptr).base_error, ENOTDIR);
}

// Looked up as the server's user: a directory it may not search stops it,
// whatever root may see.
TEST_F(ContentTree, AsTheServersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  // Root passes a 0700 directory regardless; the other user can't search content/cars, so the
  // refusal is placed there and not at present.
  ASSERT_EQ(chmod((base + "/content/cars").c_str(), 0700), 0);
  EXPECT_EQ(look_up("content/cars/present").found, ContentLookup::Found::directory);
  const ContentLookup refused = look_up("content/cars/present", &OTHER);
  EXPECT_EQ(refused.found, ContentLookup::Found::refused);
  EXPECT_EQ(refused.at, "content/cars");
  // Now base itself is closed, so no path gets a result of its own.
  ASSERT_EQ(chmod(base.c_str(), 0700), 0);
  const ContentLookups at_base = look_up_content(base, {"content/cars/present"}, &OTHER);
  EXPECT_EQ(at_base.base_error, EACCES);
  EXPECT_TRUE(at_base.paths.empty());
  EXPECT_EQ(look_up_content(base, {"content/cars/present"}, nullptr).base_error, 0);
}

TEST_F(ContentTree, ReadIniFileAsTheServersUser) {
  const std::string path = base + "/server_cfg.ini";
  std::ofstream(path) << "[SERVER]\nTRACK=magione\n";
  const IniRead read = read_ini_file(path, nullptr);
  ASSERT_TRUE(read.usable());
  EXPECT_EQ(*read.text.section("SERVER")->value("TRACK"), "magione");
  // A reader that opened the pipe plainly would wait for a writer and hang the test.
  check(mkfifo((base + "/fifo.ini").c_str(), 0644) == 0, "mkfifo");
  EXPECT_EQ(read_ini_file(base + "/fifo.ini", nullptr).outcome, ReadOutcome::not_regular);
  // A plain return, not a skip: the checks above have already run without root.
  if (geteuid() != 0) return;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const IniRead refused = read_ini_file(path, &OTHER);
  EXPECT_EQ(refused.outcome, ReadOutcome::error);
  EXPECT_EQ(refused.error, EACCES);
  EXPECT_FALSE(refused.usable());
}

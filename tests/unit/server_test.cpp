#include "commands/server.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"
#include "paths.hpp"
#include "registry/json_reader.hpp"

namespace {

boost::json::value parse(const std::string& text) { return parse_json(text, "test"); }

const DirectCommand TEMPLATE_ALPHA{DEFAULT_ACSERVER, fixed_cfg("alpha"), fixed_entry("alpha")};
const DirectCommand REGISTERED{"/opt/ac/acServer", "/opt/ac/cfg.ini", "/opt/ac/entry.ini"};
const char* const REGISTERED_MEMBERS = R"("acServer": "/opt/ac/acServer", "cfg": "/opt/ac/cfg.ini", "entry": "/opt/ac/entry.ini")";

}  // namespace

// What a record runs and whether it is whole, for each kind of record the
// registry may hold: the template's paths win over a systemd record's own,
// a name systemd can't take runs nothing under systemd, a direct record that
// lacks a member runs nothing and says which.
TEST(ResolveServer, TellsModeWhatRunsAndWhatIsMissing) {
  const std::string registered = REGISTERED_MEMBERS;
  const struct {
    const char* name;
    std::string record;
    Mode mode;
    bool usable_name;
    std::optional<DirectCommand> runs;
    std::vector<std::string_view> missing;
    std::optional<std::string> cfg_in_use;
    bool broken;
  } cases[] = {
      {"alpha", "{" + registered + "}", Mode::direct, true, REGISTERED, {}, REGISTERED.cfg, false},
      {"alpha", "{" + registered + R"(, "use_systemd": 0})", Mode::direct, true, REGISTERED, {}, REGISTERED.cfg, false},
      {"alpha", "{" + registered + R"(, "use_systemd": "no"})", Mode::systemd, true, TEMPLATE_ALPHA, {},
       TEMPLATE_ALPHA.cfg, false},
      {"a b", "{" + registered + R"(, "use_systemd": true})", Mode::systemd, false, std::nullopt, {}, std::nullopt,
       false},
      // A name that is no instance name still runs directly.
      {"a b", "{" + registered + "}", Mode::direct, false, REGISTERED, {}, REGISTERED.cfg, false},
      // The template runs what it runs, whatever the record lacks.
      {"alpha", R"({"use_systemd": true})", Mode::systemd, true, TEMPLATE_ALPHA, {KEY_ACSERVER, KEY_CFG, KEY_ENTRY},
       TEMPLATE_ALPHA.cfg, false},
      {"alpha", R"({"cfg": "/c.ini", "acServer": "/ac"})", Mode::direct, true, std::nullopt, {KEY_ENTRY}, "/c.ini",
       true},
      {"alpha", R"({"entry": "/e.ini"})", Mode::direct, true, std::nullopt, {KEY_ACSERVER, KEY_CFG}, std::nullopt,
       true},
      {"alpha", R"("not a record")", Mode::not_a_record, true, std::nullopt, {}, std::nullopt, true},
      {"alpha", "[1, 2]", Mode::not_a_record, true, std::nullopt, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const boost::json::value value = parse(c.record);
    const Server server = resolve_server(c.name, value);
    SCOPED_TRACE(std::string(c.name) + " " + c.record);
    EXPECT_EQ(server.name, c.name);
    EXPECT_EQ(server.mode, c.mode);
    EXPECT_EQ(mode_of(value), c.mode);
    EXPECT_EQ(server.record != nullptr, c.mode != Mode::not_a_record);
    EXPECT_EQ(server.usable_name, c.usable_name);
    EXPECT_EQ(server.unit(), c.usable_name ? std::string("assettocorsa@") + c.name + ".service" : "");
    EXPECT_EQ(server.runs, c.runs);
    EXPECT_EQ(server.missing, c.missing);
    EXPECT_EQ(is_broken(server), c.broken);
    EXPECT_EQ(server.cfg_in_use(), c.cfg_in_use);
  }
}

TEST(ResolveServer, DirectCommandFailsNamingTheMissingMember) {
  const boost::json::value value = parse(R"({"acServer": "/ac", "entry": "/e.ini"})");
  const Server server = resolve_server("alpha", value);
  try {
    server.direct_command();
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("\"cfg\""), std::string::npos) << failure.what();
  }
  const boost::json::value whole = parse(std::string("{") + REGISTERED_MEMBERS + "}");
  EXPECT_EQ(resolve_server("alpha", whole).direct_command(), REGISTERED);
}

// Registrations whose servers run one command line are told of each other,
// in registry order, whichever mode gives them the command line; a record
// that runs nothing is told of nobody.
TEST(SameCommandLines, GroupsEveryRegistrationByWhatItRuns) {
  const std::string registered = REGISTERED_MEMBERS;
  const std::string template_alpha = R"("acServer": ")" + TEMPLATE_ALPHA.executable + R"(", "cfg": ")" +
                                     TEMPLATE_ALPHA.cfg + R"(", "entry": ")" + TEMPLATE_ALPHA.entry + "\"";
  const boost::json::value registry = parse("{"
                                            R"("one": {)" + registered + "},"
                                            R"("two": {)" + registered + R"(, "use_systemd": false},)"
                                            R"("alpha": {"use_systemd": true},)"
                                            R"("copy": {)" + template_alpha + "},"
                                            R"("a b": {)" + registered + R"(, "use_systemd": true},)"
                                            R"("broken": {"cfg": "/opt/ac/cfg.ini"},)"
                                            R"("three": {)" + registered + "}}");
  const auto others = same_command_lines(resolve_servers(registry.as_object()));
  using Names = std::vector<std::string>;
  EXPECT_EQ(others.size(), 5u);
  EXPECT_EQ(others.at("one"), (Names{"two", "three"}));
  EXPECT_EQ(others.at("two"), (Names{"one", "three"}));
  EXPECT_EQ(others.at("three"), (Names{"one", "two"}));
  EXPECT_EQ(others.at("alpha"), (Names{"copy"}));
  EXPECT_EQ(others.at("copy"), (Names{"alpha"}));
  // One server's view of the same registry agrees, for every name.
  for (const auto& member : registry.as_object()) {
    const std::string name(member.key());
    const auto found = others.find(name);
    EXPECT_EQ(same_command_as(registry.as_object(), resolve_server(name, member.value())),
              found == others.end() ? Names{} : found->second)
        << name;
  }
}

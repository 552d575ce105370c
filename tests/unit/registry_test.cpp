/*
 * Parses small JSON records and checks how the registry reads their members: use_systemd as a
 * truth value, and others as text.
 */
#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"
#include "registry/json_reader.hpp"
#include "registry/json_writer.hpp"

namespace {

ServerRecord parse_record(const std::string& text) { return parse_json(text, "test").as_object(); }

}  // namespace

TEST(SystemdManagedTest, FollowsJsonTruthiness) {
  // Each use_systemd is raw JSON pasted into the record, so a string carries its own quotes: 0 is
  // false, but the string "0" is true because it is not empty.
  const struct {
    const char* use_systemd;
    bool managed;
  } cases[] = {
      {"true", true},   {"false", false}, {"null", false},  {"0", false},      {"0.0", false},
      {"-0.0", false},  {"1", true},      {"-1", true},     {"0.5", true},     {"18446744073709551615", true},
      {"\"\"", false},  {"\"no\"", true}, {"\"0\"", true},  {"[]", false},     {"[false]", true},
      {"{}", false},    {"{\"a\":0}", true},
  };
  for (const auto& c : cases) {
    const ServerRecord record = parse_record(std::string("{\"use_systemd\": ") + c.use_systemd + "}");
    EXPECT_EQ(is_systemd_managed(record), c.managed) << c.use_systemd;
  }
  // An absent member counts as false here, whereas record_member throws for one.
  EXPECT_FALSE(is_systemd_managed(parse_record("{}")));
}

TEST(RecordMember, GivesStringsAsStoredAndFailsWhenMissing) {
  const ServerRecord record = parse_record(R"({"cfg": "/a b/サーバー.ini", "entry": 5, "acServer": ["x"]})");
  EXPECT_EQ(record_member(record, "cfg"), "/a b/サーバー.ini");
  // Values that are not strings come back as their JSON text, so the number 5 gives "5".
  EXPECT_EQ(record_member(record, "entry"), "5");
  EXPECT_EQ(record_member(record, "acServer"), "[\"x\"]");
  EXPECT_THROW(record_member(record, "use_systemd"), Failure);
}

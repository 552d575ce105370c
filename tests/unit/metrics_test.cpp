#include "commands/metrics.hpp"

#include <gtest/gtest.h>

// Label values as the text format must carry them: its three escapes, every
// other character as it is, and bytes that are not UTF-8 (which would make
// node_exporter drop the whole file) replaced.
TEST(PrometheusLabelValue, EscapesWhatTheFormatNeedsAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"鈴鹿 サーバー\t😀", "鈴鹿 サーバー\t😀"},
      {"\\n", "\\\\n"},  // a backslash before n is not a line feed
      {std::string("x\xff" "y\xe3\x81", 5), "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("\xed\xa0\x80", 3), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prometheus_label_value(c.text), c.written) << c.text;
}

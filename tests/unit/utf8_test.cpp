#include "utf8.hpp"

#include <gtest/gtest.h>

TEST(TrimUnicodeSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  alpha  ", "alpha"},
      {"\t\r\nalpha\x0b\x0c", "alpha"},
      {"\u3000\u3000サーバー\u3000", "サーバー"},  // ideographic space from Japanese input
      {"\u00a0a b\u2003", "a b"},                 // inner space stays
      {"\u2028\u205fx\u202f\u1680\u0085", "x"},
      {"a\u3000b", "a\u3000b"},
      {"   ", ""},
      {"\u3000", ""},
      {"", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\x1cx\x1f", "\x1cx\x1f"},          // nor are the information separators
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.input), c.expected) << c.input;
}

TEST(Utf8, RejectsMalformedSequences) {
  const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"};
  for (const char* text : bad) EXPECT_FALSE(is_valid_utf8(text)) << text;
  const char* good[] = {"", "plain", "é", "日本語", "\U0001F680", "\xf4\x8f\xbf\xbf"};
  for (const char* text : good) EXPECT_TRUE(is_valid_utf8(text)) << text;
}

TEST(EscapeControl, ShowsControlsAndStrayBytesKeepsTheRest) {
  const struct {
    std::string input;
    const char* expected;
  } cases[] = {
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},  // clear screen, set title
      {"a\tb", "a\tb"},                                            // tab kept
      {"line\r\nnext", "line\\x0d\\x0anext"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\u0080\u009b2J\u009f", "\\x80\\x9b2J\\x9f"},  // C1, as UTF-8, by code point
      {"\u00a0\u00e9", "\u00a0\u00e9"},              // just past the C1 range
      {"\x9b" "2J", "\\x9b2J"},                      // a lone C1 byte is not UTF-8
      {"\xc2", "\\xc2"},                             // cut short at the end
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xe3\x82x", "\\xe3\\x82x"},                  // broken, then ASCII resumes
      {"サーバー「鈴鹿」\U0001F680", "サーバー「鈴鹿」\U0001F680"},
      {"C:\\x1b\\", "C:\\x1b\\"},  // a backslash stays as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.input), c.expected) << c.input;
}

// However the text is cut into pieces, what comes out is what escaping it
// whole with line feeds kept gives: a character cut in two is held back,
// not shown as two stray bytes.
TEST(OutputEscaper, GivesTheSameTextWhereverThePiecesAreCut) {
  const std::string text = "a\x1b[2J\n\xe9\x88\xb4\xc2\x9b\xf0\x9f\x98\x80\xff\r\tz\xe9\x88";
  const std::string whole = "a\\x1b[2J\n\xe9\x88\xb4\\x9b\xf0\x9f\x98\x80\\xff\\x0d\tz\\xe9\\x88";
  for (size_t first = 0; first <= text.size(); ++first) {
    for (size_t second = first; second <= text.size(); ++second) {
      OutputEscaper escaper;
      std::string out = escaper.feed(text.substr(0, first));
      out += escaper.feed(text.substr(first, second - first));
      out += escaper.feed(text.substr(second));
      out += escaper.finish();
      EXPECT_EQ(out, whole) << "cut at " << first << " and " << second;
    }
  }
}

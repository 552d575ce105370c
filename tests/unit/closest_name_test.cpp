#include "closest_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(EditDistance, CountsEditsOfCharactersUpToTheLimit) {
  const struct {
    const char* a;
    const char* b;
    size_t limit;
    std::optional<size_t> expected;
  } cases[] = {
      {"alpha", "alpah", 5, 1},      // a swap of neighbours is one edit
      {"alpha", "alpha", 5, 0},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, std::nullopt},
      {"ca", "abc", 5, 3},           // no character is edited twice
      {"", "abc", 5, 3},
      {"abc", "", 2, std::nullopt},
      {"東京1", "東都1", 1, 1},      // characters, not bytes: 京 and 都 differ in all three
      {"\xff" "a", "\xfe" "a", 1, 1},  // stray bytes are characters of their own
      {"x", "y", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance_within(c.a, c.b, c.limit), c.expected) << c.a << " " << c.b;
}

TEST(ClosestName, SuggestsTheClosestNearName) {
  const std::vector<std::string_view> registry = {"league", "alpha", "practice", "東都1", "beta", "betb"};
  const struct {
    const char* typed;
    std::optional<std::string> expected;
  } cases[] = {
      {"alpah", "alpha"},
      {"alph", "alpha"},
      {"Alpha", "alpha"},
      {"praktise", "practice"},   // two edits in eight characters
      {"東京1", "東都1"},
      {"bet", "beta"},            // a tie: the first in registry order
      {"betc", "beta"},
      {"x", std::nullopt},        // one edit in one character is no typo
      {"ab", std::nullopt},
      {"gamma", std::nullopt},
      {"", std::nullopt},
      {"alpha-long-name-that-is-far", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(closest_name(c.typed, registry), c.expected) << c.typed;
}

TEST(ClosestName, ACloserNameLaterInTheRegistryWins) {
  EXPECT_EQ(closest_name("abcdefgh", {"abcdefXY", "abcdefgX"}), "abcdefgX");
  EXPECT_EQ(closest_name("abcdefgh", {"abcdefgX", "abcdefXY"}), "abcdefgX");
}

TEST(ClosestName, LongTypedNamesAndFarLengthsAreNotCompared) {
  const std::string typed(MAX_TYPED_CHARACTERS + 1, 'a');
  const std::string almost = typed.substr(1) + "b";
  EXPECT_EQ(closest_name(typed, {almost}), std::nullopt);
  const std::string longest(MAX_TYPED_CHARACTERS, 'a');
  EXPECT_EQ(closest_name(longest, {longest.substr(1) + "b"}), longest.substr(1) + "b");
  // Thousands of registered names, each far in length or in characters.
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("server-" + std::to_string(i) + std::string(i % 50, 'x'));
  many.push_back("alpha");
  std::vector<std::string_view> views(many.begin(), many.end());
  EXPECT_EQ(closest_name("alpah", views), "alpha");
}

#pragma once
#include <ranges>
#include <string_view>

// The lines of a text, each without its line feed: the pieces between line
// feeds, the last one included (empty after a final line feed). Every reader
// of a program's or the kernel's line-based text takes its lines from here.
inline auto lines_of(std::string_view text) {
  return text | std::views::split('\n') |
         std::views::transform([](auto&& line) { return std::string_view(line.begin(), line.end()); });
}

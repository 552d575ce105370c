#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which registered name someone probably meant when they typed a name that
// is not registered.
//
// Two names are compared character by character (Unicode code points; a
// byte that is not part of well-formed UTF-8 counts as one character of its
// own) by the optimal string alignment distance: the fewest insertions,
// deletions, substitutions and swaps of two neighbouring characters that
// turn one into the other, no character being edited twice. A name is near
// when that distance is at least 1 and at most a third of the longer
// name's length: `alpah` is near `alpha` (one swap in five characters), `x`
// is not near `y`.
//
// Each name costs at most (length × (2 × allowed edits + 1)) steps, names
// whose lengths differ by more than the allowed edits cost nothing, and a
// typed name longer than MAX_TYPED_CHARACTERS is compared with none, so
// that one pass over a registry of any size stays short.

inline constexpr size_t MAX_TYPED_CHARACTERS = 64;

// The optimal string alignment distance of the two texts, or nothing when
// it is above `limit`.
std::optional<size_t> edit_distance_within(std::string_view a, std::string_view b, size_t limit);

// The near name closest to `typed`, the first of them in `names`' order on a
// tie; nothing when none is near.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string_view>& names);

#include "closest_name.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace {

// A byte that is not part of well-formed UTF-8, as a character of its own
// that no code point equals.
constexpr char32_t STRAY_BYTE = 0x110000;

std::u32string characters(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    if (const std::optional<Utf8Char> c = decode_utf8(text, pos)) {
      out.push_back(c->code_point);
      pos += c->length;
    } else {
      out.push_back(STRAY_BYTE + static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  return out;
}

// The edits allowed between two names, the longer `longer` characters long.
size_t allowed_edits(size_t longer) { return longer / 3; }

// Only the cells within `limit` of the diagonal are computed: any other
// alignment needs more than `limit` insertions or deletions. A row whose
// every cell is above the limit ends the computation.
std::optional<size_t> distance_within(const std::u32string& a, const std::u32string& b, size_t limit) {
  const size_t m = a.size();
  const size_t n = b.size();
  if ((m > n ? m - n : n - m) > limit) return std::nullopt;
  const size_t above = limit + 1;  // stands for every distance above the limit
  std::vector<size_t> before(n + 1, above), previous(n + 1, above), current(n + 1, above);
  for (size_t j = 0; j <= std::min(n, limit); ++j) previous[j] = j;
  for (size_t i = 1; i <= m; ++i) {
    const size_t first = i > limit ? i - limit : 1;
    const size_t last = std::min(n, i + limit);
    std::fill(current.begin(), current.end(), above);
    if (i <= limit) current[0] = i;
    size_t row_least = current[0];
    for (size_t j = first; j <= last; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      current[j] = std::min(d, above);
      row_least = std::min(row_least, current[j]);
    }
    if (row_least > limit) return std::nullopt;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  if (previous[n] > limit) return std::nullopt;
  return previous[n];
}

}  // namespace

std::optional<size_t> edit_distance_within(std::string_view a, std::string_view b, size_t limit) {
  return distance_within(characters(a), characters(b), limit);
}

std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string_view>& names) {
  const std::u32string wanted = characters(typed);
  if (wanted.empty() || wanted.size() > MAX_TYPED_CHARACTERS) return std::nullopt;
  // A near name of L characters is at most L / 3 longer than the typed one,
  // so L is at most 3/2 of its length, and a character takes 4 bytes at most.
  const size_t most_bytes = 6 * wanted.size();
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string_view name : names) {
    if (name.size() > most_bytes) continue;
    const std::u32string candidate = characters(name);
    size_t limit = allowed_edits(std::max(wanted.size(), candidate.size()));
    if (best) limit = std::min(limit, best_distance - 1);  // only a closer one replaces it
    if (limit == 0) continue;
    const std::optional<size_t> distance = distance_within(wanted, candidate, limit);
    if (!distance || *distance == 0) continue;
    best = std::string(name);
    best_distance = *distance;
  }
  return best;
}

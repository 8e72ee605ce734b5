/*
 * Suggests a known word for a misspelt one by measuring how many single-character edits separate
 * them. The search lower-cases both sides, fills an edit table for each candidate and keeps the
 * closest within a limit that grows with the length of the typed word.
 */
#include "nearest_word.h"

#include <algorithm>
#include <vector>

#include "support/string_util.h"

namespace {

// Edit distance with adjacent transpositions counted as one edit.
size_t distance(const std::string &a, const std::string &b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b; the extra
  // row and column stand for empty prefixes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit instead of two substitutions: "hlep" against "help" gives
      // 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearestWord(std::string_view word, std::span<const char *const> candidates) {
  const std::string wanted = toLower(word);
  // Short words allow one edit, longer ones two, long ones three.
  const size_t limit = wanted.size() <= 4 ? 1 : wanted.size() <= 9 ? 2 : 3;
  std::string best;
  // Starting one above the limit rejects anything farther away, so best stays empty; the strict
  // comparison below keeps the earliest candidate on a tie.
  size_t bestDistance = limit + 1;
  for (const char *candidate : candidates) {
    const size_t d = distance(wanted, toLower(candidate));
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

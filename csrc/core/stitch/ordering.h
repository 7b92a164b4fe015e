// Sort keys that may be NaN. A comparator must stay a strict weak order, so a NaN key is taken
// as one value larger than every number: NaN keys sort after all numbers and keep their input
// order among themselves under a stable sort. Nothing else about NaN ordering is promised.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrel::stitch {

// -1, 0 or 1 for a before, tied with, or after b, NaN after every number.
inline int compare_nan_last(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A score taken to three decimals: the nearest multiple of 0.001 to its exact value, an exact
// half going to the even multiple (the host's round(x, 3)).
double round3(double x);

// Indices 0..n-1 ranked by score taken to three decimals, then by length, both descending, then
// by index; a NaN score or length ranks after every number.
std::vector<size_t> rank_by_score_and_length(const std::vector<double>& score,
                                             const std::vector<double>& length);

}  // namespace tavrel::stitch

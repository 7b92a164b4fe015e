// Greedy score-ordered matching of one category of one image at one distance threshold.
#pragma once
#include <cstddef>
#include <vector>

namespace tavrel::eval {

enum class Outcome { true_positive, ignored, false_positive };

struct Match {
  size_t pred;
  Outcome outcome;
  size_t gt;    // the matched line, for a true positive
  double dist;  // its distance, for a true positive
};

// Predictions in `order` each take the unmatched line j with the smallest D[i][j] <= t (lowest
// index among equals); without one, a prediction within t of a crowd line (Dc, P x K) is
// ignored, otherwise it is a false positive. D is P x G, row-major.
std::vector<Match> greedy_match(const double* D, size_t G, const double* Dc, size_t K,
                                const std::vector<size_t>& order, double t);

}  // namespace tavrel::eval

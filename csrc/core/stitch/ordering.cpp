#include "core/stitch/ordering.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace tavrel::stitch {

double round3(double x) {
  if (!std::isfinite(x)) return x;
  if (std::fabs(x) < 1e6) {
    // Away from a half, the rounded product is the exact answer: k / 1000 is then the correctly
    // rounded double of the decimal k/1000, as the decimal route below would give.
    double y = x * 1000.0;
    double frac = y - std::floor(y);
    if (std::fabs(frac - 0.5) > 1e-5) {
      double k = std::nearbyint(y);
      double r = k / 1000.0;
      return r == 0.0 ? std::copysign(0.0, x) : r;
    }
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", x);  // exact decimal rounding, ties to even
  return std::strtod(buf, nullptr);
}

std::vector<size_t> rank_by_score_and_length(const std::vector<double>& score,
                                             const std::vector<double>& length) {
  std::vector<double> r(score.size());
  for (size_t k = 0; k < score.size(); ++k) r[k] = round3(score[k]);
  std::vector<size_t> order(score.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = compare_nan_last(-r[a], -r[b]);
    if (c) return c < 0;
    return compare_nan_last(-length[a], -length[b]) < 0;
  });
  return order;
}

}  // namespace tavrel::stitch

/*
 * Ranks scored records, accumulates their precision and recall, and averages interpolated
 * precision over a fixed recall grid. The non-decreasing recall that pr_curve builds is what lets
 * interpolated_ap use a binary search. The averages go through pairwise summation so that their
 * rounding follows NumPy's.
 */
#include "core/eval/curves.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/eval/pairwise.h"

namespace tavrel::eval {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's sort order for floats: NaN after everything.
inline bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

std::array<double, kRecallLevels> make_grid() {
  std::array<double, kRecallLevels> g{};
  const double step = 1.0 / 100.0;
  for (size_t i = 0; i + 1 < kRecallLevels; ++i) g[i] = static_cast<double>(i) * step;
  g[kRecallLevels - 1] = 1.0;
  return g;
}
}  // namespace

const std::array<double, kRecallLevels>& recall_grid() {
  static const std::array<double, kRecallLevels> grid = make_grid();
  return grid;
}

std::vector<size_t> order_desc(const double* keys, size_t n) {
  std::vector<double> neg(n);
  for (size_t i = 0; i < n; ++i) neg[i] = -keys[i];
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return nan_last_less(neg[a], neg[b]); });
  return idx;
}

Curve pr_curve(const double* scores, const uint8_t* tps, size_t n, double n_gt) {
  Curve c;
  if (n == 0) return c;
  std::vector<size_t> order = order_desc(scores, n);
  c.precision.resize(n);
  c.recall.assign(n, 0.0);
  double cum_tp = 0.0, cum_fp = 0.0;
  for (size_t k = 0; k < n; ++k) {
    double tp = tps[order[k]] ? 1.0 : 0.0;
    cum_tp += tp;
    cum_fp += 1.0 - tp;
    // Hits 1, 0, 1 in score order with n_gt 4 give precision 1, 0.5, 0.667 and recall 0.25, 0.25,
    // 0.5.
    c.precision[k] = cum_tp / std::max(cum_tp + cum_fp, 1e-12);
    if (n_gt > 0) c.recall[k] = cum_tp / n_gt;
  }
  return c;
}

double interpolated_ap(const double* precision, size_t np, const double* recall, size_t nr) {
  if (np == 0) return 0.0;
  std::vector<double> p(precision, precision + np);
  // Runs from np - 2 down to 0, carrying the best later precision leftward: 1, 0.5, 0.667 becomes
  // 1, 0.667, 0.667.
  for (size_t i = np - 1; i-- > 0;)
    if (p[i + 1] > p[i]) p[i] = p[i + 1];
  std::array<double, kRecallLevels> q{};
  const auto& grid = recall_grid();
  for (size_t l = 0; l < kRecallLevels; ++l) {
    // Recall must not decrease here. With recall 0.25, 0.25, 0.5, level 0.3 takes index 2; a level
    // above 0.5 finds nr, so with nr equal to np it keeps precision 0.
    size_t at = static_cast<size_t>(
        std::lower_bound(recall, recall + nr, grid[l], nan_last_less) - recall);
    if (at < np) q[l] = p[at];
  }
  return pairwise_sum(q.data(), kRecallLevels) / static_cast<double>(kRecallLevels);
}

double numpy_median(std::vector<double> v) {
  size_t n = v.size();
  if (n == 0) return kNaN;
  // NaN has to be ruled out before the sort, since it breaks the ordering std::sort requires.
  for (double x : v)
    if (std::isnan(x)) return kNaN;
  std::sort(v.begin(), v.end());
  size_t mid = n / 2;
  if (n % 2 == 1) return numpy_mean(&v[mid], 1);
  return numpy_mean(&v[mid - 1], 2);
}

}  // namespace tavrel::eval

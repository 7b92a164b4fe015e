// Precision-recall curves, 101-point interpolated AP and the small statistics of the summary,
// each computed the way the equivalent NumPy expression computes it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::eval {

constexpr size_t kRecallLevels = 101;
// 0.0, 0.01, ..., 1.0 as np.linspace gives them: level i is i * 0.01, the last exactly 1.0.
const std::array<double, kRecallLevels>& recall_grid();

// Indices by descending key, stable, NaN keys after all numbers (a stable ascending sort of the
// negated keys).
std::vector<size_t> order_desc(const double* keys, size_t n);

struct Curve {
  std::vector<double> precision, recall;
};
// Records in descending-score order; recall is zeros when n_gt <= 0.
Curve pr_curve(const double* scores, const uint8_t* tps, size_t n, double n_gt);
// Mean over the grid of the best precision at or after the first point reaching each level.
double interpolated_ap(const double* precision, size_t np, const double* recall, size_t nr);

// np.median: NaN for no values or any NaN value.
double numpy_median(std::vector<double> values);

}  // namespace tavrel::eval

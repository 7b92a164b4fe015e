// Sums in the order NumPy's float64 reductions use (an identity start and pairwise blocks of
// eight accumulators), so means computed here agree with NumPy to the last bit.
#pragma once
#include <cstddef>

namespace tavrel::eval {

// 0.0 + pairwise sum of a[0], a[stride], ... (n values): what np.add.reduce gives.
double pairwise_sum(const double* a, size_t n, size_t stride = 1);
// pairwise_sum / n, as np.mean does it; NaN for n == 0.
double numpy_mean(const double* a, size_t n);

}  // namespace tavrel::eval

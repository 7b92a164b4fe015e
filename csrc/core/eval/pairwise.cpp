/*
 * Sums strided doubles by recursive splitting down to small blocks, which fixes the order of
 * additions and hence the rounding.
 */
#include "core/eval/pairwise.h"

#include <limits>

namespace tavrel::eval {

namespace {
constexpr size_t kBlock = 128;  // NumPy's PW_BLOCKSIZE

double pairwise(const double* a, size_t n, size_t stride) {
  if (n < 8) {
    double res = 0.0;
    for (size_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= kBlock) {
    double r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  size_t n2 = n / 2;
  // Rounding down to a multiple of 8 keeps the left part in whole groups of eight: 200 values
  // split into 96 and 104.
  n2 -= n2 % 8;
  return pairwise(a, n2, stride) + pairwise(a + n2 * stride, n - n2, stride);
}
}  // namespace

// Adding 0.0 turns a sum of -0.0 into 0.0.
double pairwise_sum(const double* a, size_t n, size_t stride) { return 0.0 + pairwise(a, n, stride); }

double numpy_mean(const double* a, size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return pairwise_sum(a, n) / static_cast<double>(n);
}

}  // namespace tavrel::eval

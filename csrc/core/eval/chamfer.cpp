#include "core/eval/chamfer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/eval/pairwise.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::eval {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's minimum: NaN wins.
inline double nan_min(double m, double v) { return (v < m || std::isnan(v)) ? v : m; }

// Squared-distance minima: fwd[s] over the samples of b, bwd[t] over the samples of a.
// sqrt is monotone and exactly rounded, so min(sqrt(q)) == sqrt(min(q)): only the minima
// need a square root.
void minima_general(const double* ax, const double* ay, size_t sa, const double* bx, const double* by,
                    size_t sb, double* fwd, double* bwd) {
  std::fill(bwd, bwd + sb, kInf);
  for (size_t s = 0; s < sa; ++s) {
    double m = kInf;
    for (size_t t = 0; t < sb; ++t) {
      double dx = ax[s] - bx[t], dy = ay[s] - by[t];
      double q = dx * dx + dy * dy;
      m = nan_min(m, q);
      bwd[t] = nan_min(bwd[t], q);
    }
    fwd[s] = m;
  }
}

// All coordinates finite: no NaN can arise, so a plain minimum is exact.
void minima_finite(const double* ax, const double* ay, size_t sa, const double* bx, const double* by,
                   size_t sb, double* fwd, double* bwd) {
  std::fill(bwd, bwd + sb, kInf);
#if defined(__SSE2__)
  size_t even = sb & ~static_cast<size_t>(1);
  for (size_t s = 0; s < sa; ++s) {
    __m128d px = _mm_set1_pd(ax[s]), py = _mm_set1_pd(ay[s]);
    __m128d mv = _mm_set1_pd(kInf);
    for (size_t t = 0; t < even; t += 2) {
      __m128d dx = _mm_sub_pd(px, _mm_loadu_pd(bx + t));
      __m128d dy = _mm_sub_pd(py, _mm_loadu_pd(by + t));
      __m128d q = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
      mv = _mm_min_pd(mv, q);
      _mm_storeu_pd(bwd + t, _mm_min_pd(_mm_loadu_pd(bwd + t), q));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, mv);
    double m = std::min(lanes[0], lanes[1]);
    for (size_t t = even; t < sb; ++t) {
      double dx = ax[s] - bx[t], dy = ay[s] - by[t];
      double q = dx * dx + dy * dy;
      m = std::min(m, q);
      bwd[t] = std::min(bwd[t], q);
    }
    fwd[s] = m;
  }
#else
  minima_general(ax, ay, sa, bx, by, sb, fwd, bwd);
#endif
}

double mean_of_roots(double* q, size_t n) {
  for (size_t k = 0; k < n; ++k) q[k] = std::sqrt(q[k]);
  return pairwise_sum(q, n) / static_cast<double>(n);
}
}  // namespace

SampleStack::SampleStack(const double* data, size_t lines, size_t samples)
    : lines_(lines), samples_(samples), x_(lines * samples), y_(lines * samples), box_(lines),
      finite_(lines, 1) {
  for (size_t k = 0; k < lines; ++k) {
    Box b{kInf, kInf, -kInf, -kInf};
    bool fin = true;
    for (size_t s = 0; s < samples; ++s) {
      double x = data[(k * samples + s) * 2], y = data[(k * samples + s) * 2 + 1];
      x_[k * samples + s] = x;
      y_[k * samples + s] = y;
      if (!std::isfinite(x) || !std::isfinite(y)) fin = false;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
    box_[k] = b;
    finite_[k] = fin ? 1 : 0;
  }
}

double SampleStack::box_gap(size_t i, const SampleStack& other, size_t j) const {
  if (!finite(i) || !other.finite(j)) return kNaN;
  const Box& a = box_[i];
  const Box& b = other.box_[j];
  // Rounding is monotone, so each computed |dx| of a sample pair is at least the computed gap.
  double gx = std::max({0.0, b.x0 - a.x1, a.x0 - b.x1});
  double gy = std::max({0.0, b.y0 - a.y1, a.y0 - b.y1});
  return std::sqrt(gx * gx + gy * gy);
}

double chamfer_pair(const SampleStack& a, size_t i, const SampleStack& b, size_t j, ChamferScratch& s) {
  size_t sa = a.samples(), sb = b.samples();
  s.fwd.resize(sa);
  s.bwd.resize(sb);
  if (a.finite(i) && b.finite(j))
    minima_finite(a.xs(i), a.ys(i), sa, b.xs(j), b.ys(j), sb, s.fwd.data(), s.bwd.data());
  else
    minima_general(a.xs(i), a.ys(i), sa, b.xs(j), b.ys(j), sb, s.fwd.data(), s.bwd.data());
  double forward = mean_of_roots(s.fwd.data(), sa);
  double backward = mean_of_roots(s.bwd.data(), sb);
  return 0.5 * (forward + backward);
}

void chamfer_matrix(const SampleStack& a, const SampleStack& b, double* out) {
  ChamferScratch s;
  size_t G = b.lines();
  for (size_t i = 0; i < a.lines(); ++i)
    for (size_t j = 0; j < G; ++j) out[i * G + j] = chamfer_pair(a, i, b, j, s);
}

void chamfer_matrix_scaled(const SampleStack& a, const SampleStack& b, double scale, double limit,
                           double* out) {
  ChamferScratch s;
  size_t G = b.lines();
  // Each mean of S values >= g is >= g * (1 - S * 2^-53) in floating point; the margin covers
  // that for any realistic sample count, and pruning is off beyond it.
  bool prune = std::isfinite(limit) && std::isfinite(scale) && scale > 0.0 && a.samples() <= 1000000 &&
               b.samples() <= 1000000;
  constexpr double kMargin = 1.0 - 1e-9;
  for (size_t i = 0; i < a.lines(); ++i)
    for (size_t j = 0; j < G; ++j) {
      if (prune) {
        double gap = a.box_gap(i, b, j);
        if (gap * kMargin * scale > limit) {
          out[i * G + j] = kInf;
          continue;
        }
      }
      out[i * G + j] = chamfer_pair(a, i, b, j, s) * scale;
    }
}

}  // namespace tavrel::eval

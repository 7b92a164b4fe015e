#include "core/eval/chamfer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/eval/pairwise.h"
#include "core/interrupt/interrupt.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

// Samples t0 .. t1 - 1 of b against the sample (x, y) of a, NaN-free: returns min(m, their
// squares) and lowers each of their bwd minima.
inline double fold_plain(double x, double y, const double* bx, const double* by, size_t t0, size_t t1, double m,
                         double* bwd) {
  for (size_t t = t0; t < t1; ++t) {
    double dx = x - bx[t], dy = y - by[t];
    double q = dx * dx + dy * dy;
    m = std::min(m, q);
    bwd[t] = std::min(bwd[t], q);
  }
  return m;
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
    fwd[s] = fold_plain(ax[s], ay[s], bx, by, even, sb, std::min(lanes[0], lanes[1]), bwd);
  }
#else
  minima_general(ax, ay, sa, bx, by, sb, fwd, bwd);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TAVREL_CHAMFER_AVX2 1
// The same minima, four lanes at a time, on CPUs that have AVX2 (no FMA: every square and sum
// is rounded as the scalar code rounds it). A block of 4 * V samples of b stays in registers
// while every sample of a passes; each sample of a keeps four lane minima, folded at the end.
template <int V, bool First>
__attribute__((target("avx2"))) inline void block_avx2(const double* ax, const double* ay, size_t sa,
                                                      const double* bx, const double* by, double* bwd,
                                                      double* lanes) {
  __m256d X[V], Y[V], W[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    X[v] = _mm256_loadu_pd(bx + 4 * v);
    Y[v] = _mm256_loadu_pd(by + 4 * v);
    W[v] = _mm256_set1_pd(kInf);
  }
  for (size_t s = 0; s < sa; ++s) {
    __m256d px = _mm256_set1_pd(ax[s]), py = _mm256_set1_pd(ay[s]);
    __m256d m = First ? _mm256_set1_pd(kInf) : _mm256_loadu_pd(lanes + 4 * s);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      __m256d dx = _mm256_sub_pd(px, X[v]), dy = _mm256_sub_pd(py, Y[v]);
      __m256d q = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
      W[v] = _mm256_min_pd(W[v], q);
      m = _mm256_min_pd(m, q);
    }
    _mm256_storeu_pd(lanes + 4 * s, m);
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) _mm256_storeu_pd(bwd + 4 * v, W[v]);
}

__attribute__((target("avx2"))) void minima_finite_avx2(const double* ax, const double* ay, size_t sa,
                                                       const double* bx, const double* by, size_t sb,
                                                       double* fwd, double* bwd, std::vector<double>& lanes) {
  lanes.resize(4 * sa);
  double* l = lanes.data();
  size_t t = 0;
  for (; t + 16 <= sb; t += 16)
    t == 0 ? block_avx2<4, true>(ax, ay, sa, bx, by, bwd, l) : block_avx2<4, false>(ax, ay, sa, bx + t, by + t, bwd + t, l);
  for (; t + 4 <= sb; t += 4)
    t == 0 ? block_avx2<1, true>(ax, ay, sa, bx, by, bwd, l) : block_avx2<1, false>(ax, ay, sa, bx + t, by + t, bwd + t, l);
  if (t == 0) std::fill(lanes.begin(), lanes.end(), kInf);
  _mm256_zeroupper();  // the scalar code below and the caller's are not VEX-encoded
  for (size_t r = t; r < sb; ++r) bwd[r] = kInf;
  for (size_t s = 0; s < sa; ++s) {
    const double* lane = &lanes[4 * s];
    fwd[s] = fold_plain(ax[s], ay[s], bx, by, t, sb, std::min(std::min(lane[0], lane[1]), std::min(lane[2], lane[3])), bwd);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Distance of each finite sample to a box (0 inside it).
void box_distances_plain(const double* xs, const double* ys, size_t from, size_t n, const SampleStack::Box& box,
                         double* out) {
  for (size_t k = from; k < n; ++k) {
    double gx = std::max(std::max(0.0, box.x0 - xs[k]), xs[k] - box.x1);
    double gy = std::max(std::max(0.0, box.y0 - ys[k]), ys[k] - box.y1);
    out[k] = std::sqrt(gx * gx + gy * gy);
  }
}

#ifdef TAVREL_CHAMFER_AVX2
__attribute__((target("avx2"))) void box_distances_avx2(const double* xs, const double* ys, size_t n,
                                                       const SampleStack::Box& box, double* out) {
  __m256d zero = _mm256_setzero_pd();
  __m256d x0 = _mm256_set1_pd(box.x0), x1 = _mm256_set1_pd(box.x1);
  __m256d y0 = _mm256_set1_pd(box.y0), y1 = _mm256_set1_pd(box.y1);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    __m256d x = _mm256_loadu_pd(xs + k), y = _mm256_loadu_pd(ys + k);
    __m256d gx = _mm256_max_pd(_mm256_max_pd(zero, _mm256_sub_pd(x0, x)), _mm256_sub_pd(x, x1));
    __m256d gy = _mm256_max_pd(_mm256_max_pd(zero, _mm256_sub_pd(y0, y)), _mm256_sub_pd(y, y1));
    _mm256_storeu_pd(out + k, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy))));
  }
  _mm256_zeroupper();
  box_distances_plain(xs, ys, k, n, box, out);
}
#endif

void box_distances(const double* xs, const double* ys, size_t n, const SampleStack::Box& box, double* out) {
#ifdef TAVREL_CHAMFER_AVX2
  if (has_avx2()) return box_distances_avx2(xs, ys, n, box, out);
#endif
  box_distances_plain(xs, ys, 0, n, box, out);
}

double mean_of_roots(double* q, size_t n) {
  for (size_t k = 0; k < n; ++k) q[k] = std::sqrt(q[k]);
  return pairwise_sum(q, n) / static_cast<double>(n);
}
}  // namespace

SampleStack::SampleStack(const double* data, size_t lines, size_t samples)
    : lines_(lines), samples_(samples), x_(new double[lines * samples]), y_(new double[lines * samples]),
      box_(lines), finite_(lines, 1) {
  for (size_t k = 0; k < lines; ++k) {
    const double* d = data + k * samples * 2;
    double* xs = &x_[k * samples];
    double* ys = &y_[k * samples];
    double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
    double spread = 0.0;  // v - v is 0 for a finite v and NaN otherwise
    for (size_t s = 0; s < samples; ++s) {
      double x = d[2 * s], y = d[2 * s + 1];
      xs[s] = x;
      ys[s] = y;
      spread += (x - x) + (y - y);
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
    // Boxes are read for finite lines only.
    box_[k] = Box{x0, y0, x1, y1};
    finite_[k] = spread == 0.0 ? 1 : 0;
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
  if (a.finite(i) && b.finite(j)) {
#ifdef TAVREL_CHAMFER_AVX2
    if (has_avx2())
      minima_finite_avx2(a.xs(i), a.ys(i), sa, b.xs(j), b.ys(j), sb, s.fwd.data(), s.bwd.data(), s.lanes);
    else
#endif
      minima_finite(a.xs(i), a.ys(i), sa, b.xs(j), b.ys(j), sb, s.fwd.data(), s.bwd.data());
  } else
    minima_general(a.xs(i), a.ys(i), sa, b.xs(j), b.ys(j), sb, s.fwd.data(), s.bwd.data());
  double forward = mean_of_roots(s.fwd.data(), sa);
  double backward = mean_of_roots(s.bwd.data(), sb);
  return 0.5 * (forward + backward);
}

double chamfer_floor(const SampleStack& a, size_t i, const SampleStack& b, size_t j, ChamferScratch& s) {
  size_t sa = a.samples(), sb = b.samples();
  s.fwd.resize(sa);
  s.bwd.resize(sb);
  // Each sample's distance to the box of the other line, as computed, is <= its distance to
  // every sample in that box; the roots, the pairwise sums over the same counts and the final
  // halving are all monotone, so the result is <= chamfer_pair's, rounding included.
  box_distances(a.xs(i), a.ys(i), sa, b.box(j), s.fwd.data());
  box_distances(b.xs(j), b.ys(j), sb, a.box(i), s.bwd.data());
  double forward = pairwise_sum(s.fwd.data(), sa) / static_cast<double>(sa);
  double backward = pairwise_sum(s.bwd.data(), sb) / static_cast<double>(sb);
  return 0.5 * (forward + backward);
}

void chamfer_matrix(const SampleStack& a, const SampleStack& b, double* out) {
  ChamferScratch s;
  interrupt::Poll& poll = interrupt::loop();
  size_t G = b.lines();
  for (size_t i = 0; i < a.lines(); ++i)
    for (size_t j = 0; j < G; ++j) {
      poll.tick();
      out[i * G + j] = chamfer_pair(a, i, b, j, s);
    }
}

void chamfer_matrix_scaled(const SampleStack& a, const SampleStack& b, double scale, double limit,
                           double* out, const size_t* out_rows) {
  ChamferScratch s;
  size_t G = b.lines();
  // Each mean of S values >= g is >= g * (1 - S * 2^-53) in floating point; the margin covers
  // that for any realistic sample count, and pruning is off beyond it.
  bool prune = std::isfinite(limit) && std::isfinite(scale) && scale > 0.0 && a.samples() <= 1000000 &&
               b.samples() <= 1000000;
  constexpr double kMargin = 1.0 - 1e-9;
  interrupt::Poll& poll = interrupt::loop();
  for (size_t i = 0; i < a.lines(); ++i) {
    double* row = out + (out_rows ? out_rows[i] : i) * G;
    for (size_t j = 0; j < G; ++j) {
      poll.tick();
      if (prune) {
        double gap = a.box_gap(i, b, j);
        // The boxes first (one step), then each sample against the other box (one pass).
        if (gap * kMargin * scale > limit ||
            (a.finite(i) && b.finite(j) && chamfer_floor(a, i, b, j, s) * scale > limit)) {
          row[j] = kInf;
          continue;
        }
      }
      row[j] = chamfer_pair(a, i, b, j, s) * scale;
    }
  }
}

}  // namespace tavrel::eval

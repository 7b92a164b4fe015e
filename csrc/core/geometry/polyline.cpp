#include "core/geometry/polyline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt/interrupt.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::geom {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double segment_point_distance(double ax, double ay, double bx, double by, double px, double py) {
  double vx = bx - ax, vy = by - ay;
  double wx = px - ax, wy = py - ay;
  double vv = vx * vx + vy * vy;
  double t = vv > 0.0 ? (wx * vx + wy * vy) / vv : 0.0;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}
}  // namespace

double segment_length(double x0, double y0, double x1, double y1) {
  double dx = x1 - x0, dy = y1 - y0;
  return std::sqrt(dx * dx + dy * dy);
}

Coords dedupe(PolyView p) {
  Coords out;
  out.reserve(p.n * 2);
  for (size_t i = 0; i < p.n; ++i) {
    if (i > 0 && p.x(i) == p.x(i - 1) && p.y(i) == p.y(i - 1)) continue;
    out.push_back(p.x(i));
    out.push_back(p.y(i));
  }
  return out;
}

Box bbox(PolyView p) {
  if (p.n == 0) return Box{kNaN, kNaN, kNaN, kNaN};
  Box b{p.x(0), p.y(0), p.x(0), p.y(0)};
  for (size_t i = 1; i < p.n; ++i) {
    b.x_min = std::min(b.x_min, p.x(i));
    b.y_min = std::min(b.y_min, p.y(i));
    b.x_max = std::max(b.x_max, p.x(i));
    b.y_max = std::max(b.y_max, p.y(i));
  }
  return b;
}

double arc_length(PolyView p) {
  double total = 0.0;
  for (size_t i = 1; i < p.n; ++i) total += segment_length(p.x(i - 1), p.y(i - 1), p.x(i), p.y(i));
  return total;
}

std::vector<double> cumulative_length(PolyView p) {
  std::vector<double> cum(p.n, 0.0);
  for (size_t i = 1; i < p.n; ++i)
    cum[i] = cum[i - 1] + segment_length(p.x(i - 1), p.y(i - 1), p.x(i), p.y(i));
  return cum;
}

namespace {
// Point at arc length s given the cumulative lengths; exact vertices where s hits one.
void point_on(PolyView p, const std::vector<double>& cum, double s, double* out) {
  size_t n = p.n;
  if (n == 0) {
    out[0] = out[1] = kNaN;
    return;
  }
  if (!(s > cum[0])) {  // s <= 0 (or NaN): the first vertex
    out[0] = p.x(0);
    out[1] = p.y(0);
    return;
  }
  if (s >= cum[n - 1]) {
    out[0] = p.x(n - 1);
    out[1] = p.y(n - 1);
    return;
  }
  // first k with cum[k] >= s; k >= 1 here
  size_t k = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), s) - cum.begin());
  if (cum[k] == s) {
    out[0] = p.x(k);
    out[1] = p.y(k);
    return;
  }
  double seg = cum[k] - cum[k - 1];
  double t = seg > 0.0 ? (s - cum[k - 1]) / seg : 0.0;
  out[0] = p.x(k - 1) + t * (p.x(k) - p.x(k - 1));
  out[1] = p.y(k - 1) + t * (p.y(k) - p.y(k - 1));
}
}  // namespace

void point_at_arclength(PolyView p, double s, double* out_xy) {
  std::vector<double> cum = cumulative_length(p);
  point_on(p, cum, s, out_xy);
}

namespace {
// Samples along segments, a batch at a time: sample i is x0 + (num / den) * dx (and the same in
// y), the expression point_on evaluates. A sample on a vertex is that vertex plus
// (0 / 1) * -0.0, which is the vertex itself, its zero signs included.
constexpr size_t kBatch = 128;
struct Batch {
  double num[kBatch], den[kBatch], x0[kBatch], dx[kBatch], y0[kBatch], dy[kBatch];
  void vertex(size_t i, double x, double y) {
    num[i] = 0.0;
    den[i] = 1.0;
    x0[i] = x;
    y0[i] = y;
    dx[i] = dy[i] = -0.0;
  }
  void write(size_t m, double* out) const {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= m; i += 2) {
      __m128d t = _mm_div_pd(_mm_loadu_pd(num + i), _mm_loadu_pd(den + i));
      __m128d x = _mm_add_pd(_mm_loadu_pd(x0 + i), _mm_mul_pd(t, _mm_loadu_pd(dx + i)));
      __m128d y = _mm_add_pd(_mm_loadu_pd(y0 + i), _mm_mul_pd(t, _mm_loadu_pd(dy + i)));
      _mm_storeu_pd(out + 2 * i, _mm_unpacklo_pd(x, y));
      _mm_storeu_pd(out + 2 * i + 2, _mm_unpackhi_pd(x, y));
    }
#endif
    for (; i < m; ++i) {
      double t = num[i] / den[i];
      out[2 * i] = x0[i] + t * dx[i];
      out[2 * i + 1] = y0[i] + t * dy[i];
    }
  }
};

// num[i] = length * (first + i) / (n - 1), the arc length of sample first + i of n > 1.
void sample_lengths(double length, long n, size_t first, size_t m, double* out) {
  double last = static_cast<double>(n - 1);
  size_t i = 0;
#if defined(__SSE2__)
  // Counts below 2^52 are exact doubles, and so is each step of one.
  if (static_cast<double>(first + m) < 4503599627370496.0) {
    __m128d k = _mm_set_pd(static_cast<double>(first + 1), static_cast<double>(first));
    __m128d two = _mm_set1_pd(2.0), len = _mm_set1_pd(length), div = _mm_set1_pd(last);
    for (; i + 2 <= m; i += 2, k = _mm_add_pd(k, two))
      _mm_storeu_pd(out + i, _mm_div_pd(_mm_mul_pd(len, k), div));
  }
#endif
  for (; i < m; ++i) out[i] = length * static_cast<double>(first + i) / last;
}
}  // namespace

Coords resample_dense(PolyView p, long n) {
  if (n <= 0 || p.n == 0) return {};
  Coords samples(static_cast<size_t>(n) * 2);
  double* out = samples.data();
  std::vector<double> cum = cumulative_length(p);
  double length = cum.back();
  size_t count = static_cast<size_t>(n);
  // Every sample but the last of several sits at length * k / (n - 1); the last is the last
  // vertex, exactly.
  size_t spaced = n > 1 ? count - 1 : count;
  if (!std::isfinite(length)) {
    for (size_t k = 0; k < spaced; ++k)
      point_on(p, cum, n > 1 ? length * static_cast<double>(k) / static_cast<double>(n - 1) : 0.0, out + 2 * k);
  } else {
    // With a finite length the cumulative lengths are sorted and the sample lengths rise with
    // k, so the segment of each sample is found by walking on from the last one: the same index
    // a binary search over the whole table would give. The divisions of a batch are done apart
    // from the walk, two at a time, instead of each waiting on it.
    double start = cum[0], end = cum[p.n - 1];
    size_t seg = 1;
    Batch b;
    interrupt::Poll& poll = interrupt::current();
    for (size_t first = 0; first < spaced; first += kBatch) {
      poll.tick();
      size_t m = std::min(kBatch, spaced - first);
      if (n > 1) sample_lengths(length, n, first, m, b.num);
      else b.num[0] = 0.0;
      for (size_t i = 0; i < m; ++i) {
        double at = b.num[i];
        if (!(at > start)) {
          b.vertex(i, p.x(0), p.y(0));
          continue;
        }
        if (at >= end) {
          b.vertex(i, p.x(p.n - 1), p.y(p.n - 1));
          continue;
        }
        seg += cum[seg] < at;  // one vertex passed at most, as a rule: no branch to mispredict
        while (cum[seg] < at) ++seg;
        if (cum[seg] == at) {
          b.vertex(i, p.x(seg), p.y(seg));
          continue;
        }
        b.num[i] = at - cum[seg - 1];
        b.den[i] = cum[seg] - cum[seg - 1];
        b.x0[i] = p.x(seg - 1);
        b.dx[i] = p.x(seg) - p.x(seg - 1);
        b.y0[i] = p.y(seg - 1);
        b.dy[i] = p.y(seg) - p.y(seg - 1);
      }
      b.write(m, out + 2 * first);
    }
  }
  if (n > 1) {
    out[2 * spaced] = p.x(p.n - 1);
    out[2 * spaced + 1] = p.y(p.n - 1);
  }
  return samples;
}

double point_distance(PolyView p, double x, double y) {
  if (p.n == 0) return kInf;
  if (p.n == 1) return segment_length(p.x(0), p.y(0), x, y);
  double best = kInf;
  for (size_t i = 1; i < p.n; ++i)
    best = std::min(best, segment_point_distance(p.x(i - 1), p.y(i - 1), p.x(i), p.y(i), x, y));
  return best;
}

double coverage(PolyView a, PolyView b, double tol) {
  if (a.n == 0 || std::isnan(tol)) return 0.0;  // nothing lies within a NaN distance
  double length = arc_length(a);
  double step = std::max(tol * 0.5, 0.5);
  long m = 2;
  if (std::isfinite(length) && length > 0.0)  // clamp as a double: the count may exceed a long
    m = static_cast<long>(std::clamp(std::ceil(length / step) + 1.0, 2.0, 256.0));
  Coords samples = resample_dense(a, m);
  long inside = 0;
  interrupt::Poll& poll = interrupt::current();
  for (long k = 0; k < m; ++k) {
    poll.tick();
    if (point_distance(b, samples[2 * k], samples[2 * k + 1]) <= tol) ++inside;
  }
  return static_cast<double>(inside) / static_cast<double>(m);
}

Coords simplify(PolyView p, double eps) {
  if (p.n <= 2) return Coords(p.xy, p.xy + 2 * p.n);
  std::vector<char> keep(p.n, 0);
  keep[0] = keep[p.n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, p.n - 1}};
  interrupt::Poll& poll = interrupt::current();
  while (!stack.empty()) {
    poll.tick();
    auto [lo, hi] = stack.back();
    stack.pop_back();
    double worst = -1.0;
    size_t at = lo;
    for (size_t i = lo + 1; i < hi; ++i) {
      double d = segment_point_distance(p.x(lo), p.y(lo), p.x(hi), p.y(hi), p.x(i), p.y(i));
      if (d > worst || std::isnan(d)) {
        worst = std::isnan(d) ? kInf : d;
        at = i;
      }
    }
    if (at != lo && worst > eps) {
      keep[at] = 1;
      stack.push_back({lo, at});
      stack.push_back({at, hi});
    }
  }
  Coords out;
  for (size_t i = 0; i < p.n; ++i)
    if (keep[i]) {
      out.push_back(p.x(i));
      out.push_back(p.y(i));
    }
  return out;
}

Coords straighten(PolyView p) {
  if (p.n < 2) return Coords(p.xy, p.xy + 2 * p.n);
  double mx = 0.0, my = 0.0;
  for (size_t i = 0; i < p.n; ++i) {
    mx += p.x(i);
    my += p.y(i);
  }
  mx /= static_cast<double>(p.n);
  my /= static_cast<double>(p.n);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (size_t i = 0; i < p.n; ++i) {
    double dx = p.x(i) - mx, dy = p.y(i) - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  size_t last = p.n - 1;
  if (!(sxx + syy > 0.0) || !std::isfinite(sxx + syy + sxy))
    return Coords{p.x(0), p.y(0), p.x(last), p.y(last)};
  // principal axis of the 2x2 scatter matrix
  double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
  double ux = std::cos(angle), uy = std::sin(angle);
  auto project = [&](size_t i, double* o) {
    double t = (p.x(i) - mx) * ux + (p.y(i) - my) * uy;
    o[0] = mx + t * ux;
    o[1] = my + t * uy;
  };
  Coords out(4);
  project(0, &out[0]);
  project(last, &out[2]);
  return out;
}

bool canonical_reverses(PolyView p) {
  if (p.n < 2) return false;
  double fx = p.x(0), fy = p.y(0), lx = p.x(p.n - 1), ly = p.y(p.n - 1);
  return lx < fx || (lx == fx && ly < fy);
}

Coords reversed(PolyView p) {
  Coords out(2 * p.n);
  for (size_t i = 0; i < p.n; ++i) {
    out[2 * i] = p.x(p.n - 1 - i);
    out[2 * i + 1] = p.y(p.n - 1 - i);
  }
  return out;
}

Coords canonicalize(PolyView p) {
  return canonical_reverses(p) ? reversed(p) : Coords(p.xy, p.xy + 2 * p.n);
}

Coords translate(PolyView p, double dx, double dy) {
  Coords out(2 * p.n);
  for (size_t i = 0; i < p.n; ++i) {
    out[2 * i] = p.x(i) + dx;
    out[2 * i + 1] = p.y(i) + dy;
  }
  return out;
}

double endpoint_error(PolyView a, PolyView b) {
  if (a.n == 0 || b.n == 0) return kNaN;
  size_t la = a.n - 1, lb = b.n - 1;
  double same = 0.5 * (segment_length(a.x(0), a.y(0), b.x(0), b.y(0)) +
                       segment_length(a.x(la), a.y(la), b.x(lb), b.y(lb)));
  double flip = 0.5 * (segment_length(a.x(0), a.y(0), b.x(lb), b.y(lb)) +
                       segment_length(a.x(la), a.y(la), b.x(0), b.y(0)));
  return std::min(same, flip);
}

namespace {
// The discrete Frechet table runs on squared sample distances, rooted once at the end. The root
// is monotone and exactly rounded, so every max and min of the table picks a value whose root is
// the one the table of rooted distances picks: the result is the same to the last bit, NaN
// included (a NaN distance is a NaN square, and comparisons with it fail alike).

// k samples as separate x and y rows, in path order or reversed.
struct Track {
  std::vector<double> x, y;
  Track(const double* xy, size_t n, bool reverse) : x(n), y(n) {
    for (size_t i = 0; i < n; ++i) {
      size_t at = reverse ? n - 1 - i : i;
      x[i] = xy[2 * at];
      y[i] = xy[2 * at + 1];
    }
  }
  size_t size() const { return x.size(); }
};

inline double squared_gap(const Track& a, size_t i, const Track& b, size_t j) {
  double dx = b.x[j] - a.x[i], dy = b.y[j] - a.y[i];
  return dx * dx + dy * dy;
}

// The whole table, as the definition reads: any input, NaN included.
double frechet_table(const Track& a, const Track& b) {
  size_t n = a.size();
  std::vector<double> prev(n), cur(n);
  interrupt::Poll& poll = interrupt::current();
  for (size_t i = 0; i < n; ++i) {
    poll.tick();
    for (size_t j = 0; j < n; ++j) {
      double here = squared_gap(a, i, b, j);
      double reach;
      if (i == 0 && j == 0) reach = here;
      else if (i == 0) reach = std::max(cur[j - 1], here);
      else if (j == 0) reach = std::max(prev[0], here);
      else reach = std::max(std::min({prev[j], prev[j - 1], cur[j - 1]}), here);
      cur[j] = reach;
    }
    std::swap(prev, cur);
  }
  return prev[n - 1];
}

// For NaN-free squares: the table's value when it is <= cap, else some value > cap. A cell above
// cap leads only to cells above cap, and any value above cap may stand in for another, so a row
// is computed only from the first cell of the row before that stayed within cap, and only as far
// right as a cell can still stay within it: a band around the best paths instead of the whole
// square. With NaN-free values the order of min and max operands is free, and
// max(min(up, diag, left), q) = min(max(min(up, diag), q), max(left, q)) keeps the chain from one
// cell to the next at two steps.
double frechet_capped(const Track& a, const Track& b, double cap) {
  size_t n = a.size();
  // Two rows, each with one leading slot so that the cell left of column 0 can be read; a slot
  // outside the cells a row wrote is +inf where the next row can read it.
  std::vector<double> rows(2 * (n + 1), kInf);
  double* prev = rows.data() + 1;
  double* cur = rows.data() + n + 2;
  const double* bx = b.x.data();
  const double* by = b.y.data();
  // Row 0 grows from its first cell, which is its own square.
  size_t end = 0;
  for (double left = 0.0; end < n && !(end > 0 && left > cap); ++end) {
    double dx = bx[end] - a.x[0], dy = by[end] - a.y[0];
    left = cur[end] = std::max(left, dx * dx + dy * dy);
  }
  size_t lo = 0;  // cur holds row i in lo .. end - 1
  interrupt::Poll& poll = interrupt::current();
  for (size_t i = 0;; ++i) {
    poll.tick();
    // The band of row i: its first and last cell within cap.
    size_t first = lo, last = end;
    while (first < end && cur[first] > cap) ++first;
    if (first == end) return kInf;
    while (cur[last - 1] > cap) --last;
    if (i + 1 == n) return end == n ? cur[n - 1] : kInf;
    std::swap(prev, cur);
    // Row i + 1: the cells under the band, then on to the right while the chain stays in cap.
    double ax = a.x[i + 1], ay = a.y[i + 1];
    size_t stop = std::min(last + 1, n), j = first;
    double left = kInf, diag = prev[first - 1];
    for (; j < stop; ++j) {
      double dx = bx[j] - ax, dy = by[j] - ay;
      double q = dx * dx + dy * dy;
      double up = prev[j];
      left = cur[j] = std::min(std::max(std::min(up, diag), q), std::max(left, q));
      diag = up;
    }
    for (; j < n && left <= cap; ++j) {
      double dx = bx[j] - ax, dy = by[j] - ay;
      left = cur[j] = std::max(left, dx * dx + dy * dy);
    }
    cur[first - 1] = kInf;  // may hold row i - 1; the next row can read it
    lo = first;
    end = j;
  }
}

// The table's value from above: the largest square along the diagonal, one admissible path.
double diagonal_bound(const Track& a, const Track& b) {
  double worst = 0.0;
  for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, squared_gap(a, k, b, k));
  return worst;
}

inline double squared_gap(const double* p, const double* q) {
  double dx = q[0] - p[0], dy = q[1] - p[1];
  return dx * dx + dy * dy;
}

bool all_finite(const double* v, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

// The k samples of the canonical form of p: `given` when the caller has resampled p already and
// p is in canonical order, else resampled here into `own`.
const double* canonical_samples(PolyView p, long k, const double* given, Coords& own) {
  bool reverses = canonical_reverses(p);
  if (given && !reverses) return given;
  Coords c = canonicalize(p);
  own = resample_dense(view(c), k);
  return own.data();
}
}  // namespace

double frechet_dir_invariant(PolyView a, PolyView b, long n_samples) {
  return frechet_dir_invariant(a, b, n_samples, nullptr, nullptr);
}

double frechet_dir_invariant(PolyView a, PolyView b, long n_samples, const double* samples_a,
                             const double* samples_b) {
  if (a.n == 0 || b.n == 0) return kNaN;
  long k = std::max(n_samples, 2L);
  if (k != n_samples) samples_a = samples_b = nullptr;
  size_t n = static_cast<size_t>(k);
  // Canonical orientation first, so that reversing an input cannot change a single bit.
  Coords own_a, own_b;
  const double* ra = canonical_samples(a, k, samples_a, own_a);
  const double* rb = canonical_samples(b, k, samples_b, own_b);
  Track ta(ra, n, false);
  if (!all_finite(ra, 2 * n) || !all_finite(rb, 2 * n))
    return std::sqrt(std::min(frechet_table(ta, Track(rb, n, false)), frechet_table(ta, Track(rb, n, true))));
  // Finite samples give NaN-free squares, and the result is the smaller of the two tables'
  // values. Every path starts at the first pair and ends at the last, so both squares bound a
  // table from below: the direction with the nearer ends goes first, capped by its diagonal,
  // and the other runs only when its ends let it come below the value found.
  const double *a0 = ra, *a1 = ra + 2 * (n - 1), *b0 = rb, *b1 = rb + 2 * (n - 1);
  double ends_same = std::max(squared_gap(a0, b0), squared_gap(a1, b1));
  double ends_flip = std::max(squared_gap(a0, b1), squared_gap(a1, b0));
  bool flip_first = ends_flip < ends_same;
  Track first(rb, n, flip_first);
  double best = frechet_capped(ta, first, diagonal_bound(ta, first));
  if ((flip_first ? ends_same : ends_flip) < best) {
    Track second(rb, n, !flip_first);
    best = std::min(best, frechet_capped(ta, second, std::min(best, diagonal_bound(ta, second))));
  }
  return std::sqrt(best);
}

}  // namespace tavrel::geom

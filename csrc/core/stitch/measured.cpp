/*
 * Answers length, point and resampling questions from running vertex distances kept in a four-slot
 * cache, and decides coverage by testing samples one segment at a time. The length, point and
 * resampling calls go through measure, which finds or fills a slot, and then read the sums with
 * point_on or resample_on. Coverage bypasses the cache. The const methods write to the shared
 * slots and clock, so concurrent calls on one object need outside locking.
 */
#include "core/stitch/measured.h"

#include <algorithm>
#include <cmath>

namespace tavrel::stitch {

// Clamps s to the ends, and a NaN s gives the first vertex. With cum {0, 3, 7} and s = 5, k is 2
// and t is (5 - 3) / 4 = 0.5, halfway along the second segment.
Point point_on(const double* xy, const std::vector<double>& cum, double s) {
  size_t n = cum.size();
  if (!(s > cum[0])) return {xy[0], xy[1]};
  if (s >= cum[n - 1]) return {xy[2 * n - 2], xy[2 * n - 1]};
  size_t k = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), s) - cum.begin());
  if (cum[k] == s) return {xy[2 * k], xy[2 * k + 1]};
  double seg = cum[k] - cum[k - 1];
  double t = seg > 0.0 ? (s - cum[k - 1]) / seg : 0.0;
  return {xy[2 * k - 2] + t * (xy[2 * k] - xy[2 * k - 2]), xy[2 * k - 1] + t * (xy[2 * k + 1] - xy[2 * k - 1])};
}

Coords resample_on(const double* xy, const std::vector<double>& cum, long n) {
  if (n <= 0 || cum.empty()) return {};
  size_t last = cum.size() - 1;
  double length = cum[last];
  Coords out(static_cast<size_t>(n) * 2);
  for (long k = 0; k < n; ++k) {
    Point q = k == n - 1 && n > 1
                  ? Point{xy[2 * last], xy[2 * last + 1]}
                  : point_on(xy, cum, n > 1 ? length * static_cast<double>(k) / static_cast<double>(n - 1) : 0.0);
    out[2 * static_cast<size_t>(k)] = q.x;
    out[2 * static_cast<size_t>(k) + 1] = q.y;
  }
  return out;
}

// A hit needs the same storage pointer and vertex count; coordinates are not compared, so changing
// them in place would return stale sums. A miss overwrites the least recently used slot, so the
// returned reference holds only until that slot is reused.
MeasuringOps::Entry& MeasuringOps::measure(PolyView p) const {
  ++clock_;
  Entry* oldest = &cache_[0];
  for (Entry& e : cache_) {
    if (e.xy == p.xy && e.n == p.n) {
      e.used = clock_;
      return e;
    }
    if (e.used < oldest->used) oldest = &e;
  }
  oldest->xy = p.xy;
  oldest->n = p.n;
  oldest->cum = geom::cumulative_length(p);
  oldest->dense_n = 0;
  oldest->dense.clear();
  oldest->used = clock_;
  return *oldest;
}

double MeasuringOps::arc_length(PolyView p) const {
  if (p.n == 0) return 0.0;
  return measure(p).cum.back();
}

Point MeasuringOps::point_at_arclength(PolyView p, double s) const {
  if (p.n == 0) return GeomOps::point_at_arclength(p, s);
  return point_on(p.xy, measure(p).cum, s);
}

Coords MeasuringOps::resample_dense(PolyView p, long n) const {
  if (p.n == 0 || n <= 0) return {};
  Entry& e = measure(p);
  // Each slot keeps one sample count, so asking for another n replaces the stored samples.
  if (e.dense_n != n) {
    e.dense = resample_on(p.xy, e.cum, n);
    e.dense_n = n;
  }
  return e.dense;
}

namespace {

bool within(PolyView b, double x, double y, double tol) {
  if (b.n == 1) return geom::segment_length(b.x(0), b.y(0), x, y) <= tol;
  for (size_t i = 1; i < b.n; ++i) {
    double vx = b.x(i) - b.x(i - 1), vy = b.y(i) - b.y(i - 1);
    double wx = x - b.x(i - 1), wy = y - b.y(i - 1);
    double vv = vx * vx + vy * vy;
    // A zero-length segment is measured from its start vertex, avoiding a division by zero.
    double t = vv > 0.0 ? (wx * vx + wy * vy) / vv : 0.0;
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    double dx = x - (b.x(i - 1) + t * vx), dy = y - (b.y(i - 1) + t * vy);
    if (std::sqrt(dx * dx + dy * dy) <= tol) return true;
  }
  return false;
}

}  // namespace

double MeasuringOps::coverage(PolyView a, PolyView b, double tol) const {
  // The sampling of the geometry core's coverage; a sample counts when some segment of b lies
  // within tol, which is what its minimum distance being within tol means.
  if (a.n == 0) return 0.0;
  if (b.n == 0 || !std::isfinite(tol)) return GeomOps::coverage(a, b, tol);
  double length = geom::arc_length(a);
  double step = std::max(tol * 0.5, 0.5);
  long m = 2;
  if (std::isfinite(length) && length > 0.0)
    m = std::clamp(static_cast<long>(std::ceil(length / step)) + 1, 2L, 256L);
  Coords samples = geom::resample_dense(a, m);
  long inside = 0;
  for (long k = 0; k < m; ++k)
    if (within(b, samples[2 * k], samples[2 * k + 1], tol)) ++inside;
  return static_cast<double>(inside) / static_cast<double>(m);
}

}  // namespace tavrel::stitch

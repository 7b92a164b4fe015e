#include "core/geometry/polyline.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

Coords resample_dense(PolyView p, long n) {
  if (n <= 0 || p.n == 0) return {};
  Coords out(static_cast<size_t>(n) * 2);
  std::vector<double> cum = cumulative_length(p);
  double length = cum.back();
  for (long k = 0; k < n; ++k) {
    double* o = &out[static_cast<size_t>(k) * 2];
    if (k == n - 1 && n > 1) {  // the last sample is the last vertex, exactly
      o[0] = p.x(p.n - 1);
      o[1] = p.y(p.n - 1);
      continue;
    }
    double s = n > 1 ? length * static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    point_on(p, cum, s, o);
  }
  return out;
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
  for (long k = 0; k < m; ++k)
    if (point_distance(b, samples[2 * k], samples[2 * k + 1]) <= tol) ++inside;
  return static_cast<double>(inside) / static_cast<double>(m);
}

Coords simplify(PolyView p, double eps) {
  if (p.n <= 2) return Coords(p.xy, p.xy + 2 * p.n);
  std::vector<char> keep(p.n, 0);
  keep[0] = keep[p.n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, p.n - 1}};
  while (!stack.empty()) {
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
double discrete_frechet(const Coords& a, const Coords& b, size_t n, bool reverse_b) {
  std::vector<double> prev(n), cur(n);
  auto d = [&](size_t i, size_t j) {
    size_t jj = reverse_b ? n - 1 - j : j;
    return segment_length(a[2 * i], a[2 * i + 1], b[2 * jj], b[2 * jj + 1]);
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      double here = d(i, j);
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
}  // namespace

double frechet_dir_invariant(PolyView a, PolyView b, long n_samples) {
  if (a.n == 0 || b.n == 0) return kNaN;
  long k = std::max(n_samples, 2L);
  // Canonical orientation first, so that reversing an input cannot change a single bit.
  Coords ca = canonicalize(a), cb = canonicalize(b);
  Coords ra = resample_dense(view(ca), k), rb = resample_dense(view(cb), k);
  size_t n = static_cast<size_t>(k);
  return std::min(discrete_frechet(ra, rb, n, false), discrete_frechet(ra, rb, n, true));
}

}  // namespace tavrel::geom

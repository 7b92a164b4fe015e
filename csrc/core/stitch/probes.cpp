/*
 * Answers each question numerically: nearest_on_polyline takes samples and length from the given
 * GeomOps and nearest_sample scans them, so a distance is only as fine as the sample spacing. The
 * direction functions subtract two points on the polyline and pass the difference to unit.
 */
#include "core/stitch/probes.h"

#include <cmath>

namespace tavrel::stitch {

Nearest nearest_sample(const Coords& dense, double length, Point p) {
  size_t n = dense.size() / 2;
  if (n == 0) return {0.0, 0.0, false, false};
  size_t k = 0;
  double best = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double dx = dense[2 * i] - p.x, dy = dense[2 * i + 1] - p.y;
    double d = std::sqrt(dx * dx + dy * dy);
    if (std::isnan(d)) {  // an argmin stops at the first NaN
      k = i;
      best = d;
      break;
    }
    if (i == 0 || d < best) {
      k = i;
      best = d;
    }
  }
  // Samples are evenly spaced, so sample k lies at length * k / (n - 1): length 100, n 5 and k 2
  // give 50. A lone sample divides by 1 and gives 0.
  double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
  double pos = length * static_cast<double>(k) / divisor;
  return {best, pos, k > 0 && k + 1 < n, true};
}

Nearest nearest_on_polyline(const GeomOps& ops, Point p, PolyView poly, long n) {
  Coords dense = ops.resample_dense(poly, n);
  return nearest_sample(dense, ops.arc_length(poly), p);
}

Point unit(Point v) {
  double n = std::sqrt(v.x * v.x + v.y * v.y);
  // A NaN length fails this test too and gives (0, 0).
  if (n > 1e-9) return {v.x / n, v.y / n};
  return {0.0, 0.0};
}

Point travel_direction_at(const GeomOps& ops, PolyView pts, double s, double tangent_len) {
  double length = ops.arc_length(pts);
  double half = tangent_len * 0.5;
  // Near an end the window is cut short: s 2 and tangent_len 10 run from 0 to 7.
  Point a = ops.point_at_arclength(pts, host_max(s - half, 0.0));
  Point b = ops.point_at_arclength(pts, host_min(s + half, length));
  return unit({b.x - a.x, b.y - a.y});
}

Point travel_direction_at_end(const GeomOps& ops, PolyView pts, double tangent_len) {
  double length = ops.arc_length(pts);
  Point a = ops.point_at_arclength(pts, host_max(length - tangent_len, 0.0));
  Point last = last_vertex(pts);
  return unit({last.x - a.x, last.y - a.y});
}

bool boxes_overlap(const Box& a, const Box& b, double margin) {
  // Boxes exactly `margin` apart still count as overlapping, and so does a NaN bound, which makes
  // its comparison false.
  if (a.x_max + margin < b.x_min) return false;
  if (b.x_max + margin < a.x_min) return false;
  if (a.y_max + margin < b.y_min) return false;
  if (b.y_max + margin < a.y_min) return false;
  return true;
}

}  // namespace tavrel::stitch

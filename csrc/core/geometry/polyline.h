// Polyline geometry: a polyline is n vertices stored as interleaved x, y doubles in path order.
// Every function reads its input and returns new storage; n = 0 and n = 1 are valid inputs.
#pragma once
#include <cstddef>
#include <vector>

namespace tavrel::geom {

struct PolyView {
  const double* xy = nullptr;
  size_t n = 0;
  double x(size_t i) const { return xy[2 * i]; }
  double y(size_t i) const { return xy[2 * i + 1]; }
};

using Coords = std::vector<double>;  // interleaved x, y

inline PolyView view(const Coords& c) { return PolyView{c.data(), c.size() / 2}; }

struct Box {
  double x_min, y_min, x_max, y_max;
};

double segment_length(double x0, double y0, double x1, double y1);

// Adjacent exact repeats removed (a vertex equal to the one before it goes); NaN never equals.
Coords dedupe(PolyView p);
// NaN box for an empty polyline.
Box bbox(PolyView p);
double arc_length(PolyView p);
std::vector<double> cumulative_length(PolyView p);
// The point at arc length s; exact vertex k when s equals its cumulative length; clamped to the
// ends outside [0, L]. An empty polyline gives NaN.
void point_at_arclength(PolyView p, double s, double* out_xy);
// Exactly n samples evenly spaced by arc length, ends on the end vertices; an empty polyline
// gives no samples.
Coords resample_dense(PolyView p, long n);
// Distance from a point to the polyline (segments; one vertex: point distance; empty: +inf).
double point_distance(PolyView p, double x, double y);
// Fraction of a's length within tol of b, measured on evenly spaced samples of a.
double coverage(PolyView a, PolyView b, double tol);
// Douglas-Peucker with segment distance; end vertices kept.
Coords simplify(PolyView p, double eps);
// The end vertices projected onto the total-least-squares line of all vertices.
Coords straighten(PolyView p);
// Reversed when the last vertex precedes the first in (x, y) order; otherwise unchanged.
bool canonical_reverses(PolyView p);
Coords canonicalize(PolyView p);
Coords reversed(PolyView p);
Coords translate(PolyView p, double dx, double dy);
// Mean distance of the end vertices, the better of the two orientations.
double endpoint_error(PolyView a, PolyView b);
// Discrete Frechet distance of k-sample resamplings, the better of the two orientations.
double frechet_dir_invariant(PolyView a, PolyView b, long n_samples);
// The same, reusing resample_dense(a, n_samples) (and of b) where the caller has it (else null).
double frechet_dir_invariant(PolyView a, PolyView b, long n_samples, const double* samples_a,
                             const double* samples_b);
// Memory it takes per sample: both resamplings and two table rows.
constexpr size_t kFrechetSampleBytes = 2 * 2 * sizeof(double) + 2 * sizeof(double);

}  // namespace tavrel::geom

// Small geometric questions stitching asks of polylines in image pixels: where a point falls
// along a polyline (on evenly spaced samples), which way a polyline travels, and whether two
// boxes come within a margin of each other.
#pragma once
#include "core/stitch/ops.h"

namespace tavrel::stitch {

struct Nearest {
  double dist;   // to the nearest sample
  double pos;    // arc length of that sample
  bool inside;   // neither the first nor the last sample
  bool valid;    // false when there were no samples at all
};

constexpr long kSamples = 64;

// The nearest of `dense` (samples of a polyline of length `length`) to p; ties and NaN
// distances resolve as an argmin does: the first minimum, or the first NaN.
Nearest nearest_sample(const Coords& dense, double length, Point p);
Nearest nearest_on_polyline(const GeomOps& ops, Point p, PolyView poly, long n = kSamples);

Point unit(Point v);
Point travel_direction_at(const GeomOps& ops, PolyView pts, double s, double tangent_len);
Point travel_direction_at_end(const GeomOps& ops, PolyView pts, double tangent_len);
bool boxes_overlap(const Box& a, const Box& b, double margin);

// max/min as the host language evaluates them: the first argument wins unless the second
// compares strictly greater (smaller), so a NaN first argument survives.
inline double host_max(double a, double b) { return b > a ? b : a; }
inline double host_min(double a, double b) { return b < a ? b : a; }

}  // namespace tavrel::stitch

// Length questions answered from cumulative lengths computed once per polyline. The figures are
// those of the geometry core bit for bit: the same running sums, the same interpolation.
#pragma once
#include <cstdint>
#include <vector>

#include "core/stitch/ops.h"

namespace tavrel::stitch {

// The point at arc length s of a polyline with n >= 1 vertices and cumulative lengths cum.
Point point_on(const double* xy, const std::vector<double>& cum, double s);
// n samples evenly spaced by arc length, the last one exactly on the last vertex.
Coords resample_on(const double* xy, const std::vector<double>& cum, long n);

// Native geometry for stages whose polylines stay put for the whole call (fragment points and
// their reversed copies): the cumulative lengths and 64-sample resamplings of the last few
// polylines asked about are kept, keyed by their storage. Coverage stops looking at segments
// once a sample is known to be within the tolerance, which decides the same count.
class MeasuringOps : public GeomOps {
 public:
  double arc_length(PolyView p) const override;
  Point point_at_arclength(PolyView p, double s) const override;
  Coords resample_dense(PolyView p, long n) const override;
  double coverage(PolyView a, PolyView b, double tol) const override;

 private:
  struct Entry {
    const double* xy = nullptr;
    size_t n = 0;
    std::vector<double> cum;
    long dense_n = 0;
    Coords dense;
    uint64_t used = 0;
  };
  Entry& measure(PolyView p) const;
  mutable Entry cache_[4];
  mutable uint64_t clock_ = 0;
};

}  // namespace tavrel::stitch

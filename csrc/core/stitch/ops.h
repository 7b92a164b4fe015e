// The polyline functions stitching calls, as one overridable set. The base class is the
// geometry core itself; the module substitutes the functions a caller replaced.
#pragma once
#include <initializer_list>
#include <vector>

#include "core/geometry/polyline.h"

namespace tavrel::stitch {

using geom::Box;
using geom::Coords;
using geom::PolyView;

struct Point {
  double x, y;
};

inline Point first_vertex(PolyView p) { return {p.x(0), p.y(0)}; }
inline Point last_vertex(PolyView p) { return {p.x(p.n - 1), p.y(p.n - 1)}; }

class GeomOps {
 public:
  virtual ~GeomOps() = default;
  virtual double arc_length(PolyView p) const;
  virtual Box bbox(PolyView p) const;
  virtual std::vector<double> cumulative_length(PolyView p) const;
  virtual Point point_at_arclength(PolyView p, double s) const;
  virtual Coords resample_dense(PolyView p, long n) const;
  virtual double coverage(PolyView a, PolyView b, double tol) const;
  virtual Coords dedupe(PolyView p) const;
  virtual Coords simplify(PolyView p, double eps) const;
  virtual Coords straighten(PolyView p) const;
  // The canonical polyline; `reversed` tells whether it runs against p.
  virtual Coords canonicalize(PolyView p, bool* reversed) const;

  // Which functions are still the geometry core's own. Stages use exact shortcuts (spatial
  // bounds, lengths kept between questions) only when the functions behind them are native.
  enum Fn { kArcLength, kBbox, kCumulative, kPointAt, kResample, kCoverage, kDedupe, kCount };
  virtual bool native(Fn) const { return true; }
  bool all_native(std::initializer_list<Fn> fns) const {
    for (Fn f : fns)
      if (!native(f)) return false;
    return true;
  }
};

}  // namespace tavrel::stitch

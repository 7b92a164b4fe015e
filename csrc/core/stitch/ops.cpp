#include "core/stitch/ops.h"

#include <cmath>

namespace tavrel::stitch {

double GeomOps::arc_length(PolyView p) const { return geom::arc_length(p); }
Box GeomOps::bbox(PolyView p) const { return geom::bbox(p); }
std::vector<double> GeomOps::cumulative_length(PolyView p) const { return geom::cumulative_length(p); }
Point GeomOps::point_at_arclength(PolyView p, double s) const {
  Point out;
  double xy[2];
  geom::point_at_arclength(p, s, xy);
  out.x = xy[0];
  out.y = xy[1];
  return out;
}
Coords GeomOps::resample_dense(PolyView p, long n) const { return geom::resample_dense(p, n); }
double GeomOps::coverage(PolyView a, PolyView b, double tol) const {
  // No sample is within a NaN tolerance; answered here, since sizing the samples by a NaN step
  // would convert NaN to an integer.
  if (std::isnan(tol)) return 0.0;
  return geom::coverage(a, b, tol);
}
Coords GeomOps::dedupe(PolyView p) const { return geom::dedupe(p); }
Coords GeomOps::simplify(PolyView p, double eps) const { return geom::simplify(p, eps); }
Coords GeomOps::straighten(PolyView p) const { return geom::straighten(p); }
Coords GeomOps::canonicalize(PolyView p, bool* reversed) const {
  bool rev = geom::canonical_reverses(p);
  if (reversed) *reversed = rev;
  return rev ? geom::reversed(p) : Coords(p.xy, p.xy + 2 * p.n);
}

}  // namespace tavrel::stitch

/*
 * Sends each geometry operation either to the core or to the Python function that has replaced its
 * name. The constructor notes which names are still native, and each override tests its flag: the
 * native path calls the GeomOps base directly, the other copies the view into a new array, calls
 * the replacement and converts the answer to plain C++ values. The replaced path touches Python
 * objects, so callers must ask may_release_gil before dropping the GIL around core code that uses
 * these operations.
 */
#include "infer/stitch/ops.h"

#include "infer/stitch/state.h"

namespace tavrel::stitch_module {

// Coordinates are interleaved x, y, so n vertices span 2 * n doubles: three vertices copy six.
host::Points array_of(PolyView p) { return host::to_points(Coords(p.xy, p.xy + 2 * p.n)); }

Coords coords_of(py::handle value) {
  // The view may point into holder, which dies on return, so the coordinates are copied out first.
  host::Points holder;
  PolyView v = host::polyline_view(value, holder);
  return Coords(v.xy, v.xy + 2 * v.n);
}

// The last three flags stand apart from native_, so native(Fn) cannot report on them. as_points
// has no flag, as no override calls it.
HostGeomOps::HostGeomOps() {
  const State& g = state();
  native_[kArcLength] = g.arc_length.native();
  native_[kBbox] = g.bbox.native();
  native_[kCumulative] = g.cumulative_length.native();
  native_[kPointAt] = g.point_at_arclength.native();
  native_[kResample] = g.resample_dense.native();
  native_[kCoverage] = g.coverage.native();
  native_[kDedupe] = g.dedupe.native();
  simplify_native_ = g.simplify.native();
  straighten_native_ = g.straighten.native();
  canonicalize_native_ = g.canonicalize.native();
}

// One replaced name keeps the GIL for all stages, even those that never use it: with just
// straighten replaced, duplicate removal still picks its fast search but runs holding the GIL.
bool HostGeomOps::may_release_gil() const {
  for (bool n : native_)
    if (!n) return false;
  return simplify_native_ && straighten_native_ && canonicalize_native_;
}

double HostGeomOps::arc_length(PolyView p) const {
  if (native_[kArcLength]) return GeomOps::arc_length(p);
  return host::to_double(state().arc_length.get()(array_of(p)));
}

stitch::Box HostGeomOps::bbox(PolyView p) const {
  if (native_[kBbox]) return GeomOps::bbox(p);
  py::object b = state().bbox.get()(array_of(p));
  auto at = [&](int k) { return host::to_double(b[py::int_(k)]); };
  return stitch::Box{at(0), at(1), at(2), at(3)};
}

std::vector<double> HostGeomOps::cumulative_length(PolyView p) const {
  if (native_[kCumulative]) return GeomOps::cumulative_length(p);
  py::object r = state().cumulative_length.get()(array_of(p));
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r);
  if (!a) throw py::error_already_set();
  return std::vector<double>(a.data(), a.data() + a.size());
}

stitch::Point HostGeomOps::point_at_arclength(PolyView p, double s) const {
  if (native_[kPointAt]) return GeomOps::point_at_arclength(p, s);
  py::object r = state().point_at_arclength.get()(array_of(p), s);
  return {host::to_double(r[py::int_(0)]), host::to_double(r[py::int_(1)])};
}

Coords HostGeomOps::resample_dense(PolyView p, long n) const {
  if (native_[kResample]) return GeomOps::resample_dense(p, n);
  return coords_of(state().resample_dense.get()(array_of(p), n));
}

double HostGeomOps::coverage(PolyView a, PolyView b, double tol) const {
  if (native_[kCoverage]) return GeomOps::coverage(a, b, tol);
  return host::to_double(state().coverage.get()(array_of(a), array_of(b), tol));
}

Coords HostGeomOps::dedupe(PolyView p) const {
  if (native_[kDedupe]) return GeomOps::dedupe(p);
  return coords_of(state().dedupe.get()(array_of(p)));
}

Coords HostGeomOps::simplify(PolyView p, double eps) const {
  if (simplify_native_) return GeomOps::simplify(p, eps);
  return coords_of(state().simplify.get()(array_of(p), eps));
}

Coords HostGeomOps::straighten(PolyView p) const {
  if (straighten_native_) return GeomOps::straighten(p);
  return coords_of(state().straighten.get()(array_of(p)));
}

Coords HostGeomOps::canonicalize(PolyView p, bool* reversed) const {
  if (canonicalize_native_) return GeomOps::canonicalize(p, reversed);
  Coords out = coords_of(state().canonicalize.get()(array_of(p)));
  if (reversed) {
    // A replacement tells only its result: it reversed the path when the ends swapped places.
    size_t n = p.n, m = out.size() / 2;
    // For input (0,0), (5,0) and output (5,0), (0,0), swapped holds and same_first does not, so
    // the path counts as reversed. On a closed path both hold and the answer is false. Comparison
    // is exact, so a replacement that also moves an end vertex is reported as not reversed, as is
    // an empty path.
    bool same_first = m > 0 && n > 0 && out[0] == p.x(0) && out[1] == p.y(0);
    bool swapped = m > 0 && n > 0 && out[0] == p.x(n - 1) && out[1] == p.y(n - 1) &&
                   out[2 * m - 2] == p.x(0) && out[2 * m - 1] == p.y(0);
    *reversed = swapped && !same_first;
  }
  return out;
}

py::object HostGeomOps::as_points(py::handle value) {
  const State& s = state();
  if (s.as_points.native()) return host::as_points(value);
  return s.as_points.get()(value);
}

py::object HostGeomOps::fragment_points(py::handle value) {
  const State& s = state();
  // Both names must be native for the direct route; with either replaced, the two steps run as
  // separate Python calls, as_points feeding dedupe.
  if (s.as_points.native() && s.dedupe.native()) {
    host::Points holder;  // dedupe writes a new array, so the caller's array is never aliased
    return host::to_points(geom::dedupe(host::polyline_view(value, holder)));
  }
  return s.dedupe.get()(s.as_points.get()(value));
}

}  // namespace tavrel::stitch_module

// The geometry functions stitching binds, as they stand when a public call begins: the one place
// that chooses between the geometry core and a caller's replacement of a name. While a name still
// holds the package's own function, the core is called directly; otherwise the name is read from
// the module and called, and its result converted.
#pragma once
#include <pybind11/pybind11.h>

#include "core/stitch/ops.h"
#include "host/host.h"

namespace tavrel::stitch_module {
namespace py = pybind11;
using stitch::Coords;
using stitch::PolyView;

// Made at the start of every stitching call and passed down: each name is read once, when the
// ops are made. Calls to replaced functions need the GIL; a call whose core functions are all
// native may release it.
class HostGeomOps : public stitch::GeomOps {
 public:
  HostGeomOps();
  double arc_length(PolyView p) const override;
  stitch::Box bbox(PolyView p) const override;
  std::vector<double> cumulative_length(PolyView p) const override;
  stitch::Point point_at_arclength(PolyView p, double s) const override;
  Coords resample_dense(PolyView p, long n) const override;
  double coverage(PolyView a, PolyView b, double tol) const override;
  Coords dedupe(PolyView p) const override;
  Coords simplify(PolyView p, double eps) const override;
  Coords straighten(PolyView p) const override;
  Coords canonicalize(PolyView p, bool* reversed) const override;
  bool native(Fn f) const override { return native_[f]; }
  // True when no function the core calls through these ops is a host function.
  bool may_release_gil() const;

  // The routes of one value, each a public call of its own (cut_flags, a new Fragment) that
  // reads the names it needs when it starts, and only those.
  // as_points(value): any polyline-like value as an (N, 2) float64 array.
  static py::object as_points(py::handle value);
  // dedupe(as_points(value)), a fragment's points as its record keeps them: never the caller's
  // array; a replacement's result is kept as it returns it.
  static py::object fragment_points(py::handle value);

 private:
  bool native_[kCount];
  bool simplify_native_, straighten_native_, canonicalize_native_;
};

// A new (n, 2) array of these vertices.
host::Points array_of(PolyView p);
// Any polyline-like value as interleaved coordinates.
Coords coords_of(py::handle value);

}  // namespace tavrel::stitch_module

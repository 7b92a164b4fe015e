// The geometry functions stitching binds at load. They are read from the module at call time,
// so a caller who replaces one (`stitch.coverage = ...`) is honoured; while a name still holds
// the package's own function, the geometry core is called directly.
#pragma once
#include <pybind11/pybind11.h>

#include "core/stitch/ops.h"
#include "host/host.h"

namespace tavrel::stitch_module {
namespace py = pybind11;
using stitch::Coords;
using stitch::PolyView;

struct GeometryNames {
  host::LateBound as_points, dedupe, bbox, arc_length, cumulative_length, point_at_arclength,
      resample_dense, coverage, simplify, straighten, canonicalize;
  void bind(py::module_ m);
};
GeometryNames& geometry_names();

// The geometry functions as they stand when a call begins. Calls to replaced functions need
// the GIL; a call whose functions are all native may release it.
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
  bool everything_native() const;

 private:
  bool native_[kCount];
  bool simplify_native_, straighten_native_, canonicalize_native_;
};

// A new (n, 2) array of these vertices.
host::Points array_of(PolyView p);
// Any polyline-like value as interleaved coordinates.
Coords coords_of(py::handle value);

}  // namespace tavrel::stitch_module

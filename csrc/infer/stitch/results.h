// One stitched prediction record: simplified, straightened for two-point categories, in
// canonical vertex order.
#pragma once
#include <pybind11/pybind11.h>

#include "infer/stitch/ops.h"

namespace tavrel::stitch_module {

struct ResultSettings {
  double dp_eps;
  py::object labelspace;  // or None
  bool straighten_2pt;
};

ResultSettings result_settings(py::handle params, py::handle labelspace, py::handle straighten_2pt);

// {"category_id", "score", "points", "cut_ends"}. `cut_ends` names the ends of `points`; when
// canonical ordering reverses the polyline, the flags are swapped with it, so they still name
// the first and last vertex of the returned points.
py::dict make_result(const HostGeomOps& ops, PolyView points, py::handle cid, py::handle score,
                     bool first_cut, bool last_cut, const ResultSettings& s);

}  // namespace tavrel::stitch_module

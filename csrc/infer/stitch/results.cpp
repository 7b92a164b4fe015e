/*
 * Turns one polyline into its output dictionary. result_settings converts the options once per
 * stitching call, and make_result then simplifies, straightens if due, and fixes the vertex order
 * last, because the cut flags must follow the final order.
 */
#include "infer/stitch/results.h"

#include <utility>

namespace tavrel::stitch_module {

ResultSettings result_settings(py::handle params, py::handle labelspace, py::handle straighten_2pt) {
  // The flag is asked only when there is a label space to ask next, as the straightening test reads.
  bool flag = !labelspace.is_none() && host::truth(straighten_2pt);
  return {host::to_double(params.attr("dp_eps")), py::reinterpret_borrow<py::object>(labelspace), flag};
}

namespace {

bool is_two_point(const ResultSettings& s, py::handle cid) {
  py::object n_points = s.labelspace.attr("spec")(cid).attr("n_points");
  return n_points.equal(py::int_(2));
}

}  // namespace

py::dict make_result(const HostGeomOps& ops, PolyView points, py::handle cid, py::handle score,
                     bool first_cut, bool last_cut, const ResultSettings& s) {
  // A dp_eps of zero, below zero or NaN fails this test, so repeated vertices are removed but
  // nothing is simplified.
  Coords pts = s.dp_eps > 0 ? ops.simplify(points, s.dp_eps) : ops.dedupe(points);
  // The label space is asked before the vertex count is tested, so a category it rejects raises
  // even for a polyline that already has two points.
  if (!s.labelspace.is_none() && s.straighten_2pt && is_two_point(s, cid) && pts.size() / 2 > 2)
    pts = ops.straighten(geom::view(pts));
  bool reversed = false;
  pts = ops.canonicalize(geom::view(pts), &reversed);
  if (reversed) std::swap(first_cut, last_cut);
  py::dict record;
  record["category_id"] = host::to_pyint(cid);
  record["score"] = host::to_pyfloat(score);
  record["points"] = host::to_points(pts);
  record["cut_ends"] = py::make_tuple(first_cut, last_cut);
  return record;
}

}  // namespace tavrel::stitch_module

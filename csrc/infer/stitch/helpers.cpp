// The stitching steps one by one, as module functions with private names: the probes, the
// continuation test, chain walks, merge, cut and result records.
#include "infer/stitch/helpers.h"

#include <pybind11/numpy.h>

#include <optional>

#include "core/stitch/chains.h"
#include "core/stitch/joins.h"
#include "core/stitch/probes.h"
#include "host/interrupt.h"
#include "infer/stitch/inputs.h"
#include "infer/stitch/ops.h"
#include "infer/stitch/results.h"

namespace tavrel::stitch_module {

namespace {

// Reads items 0 to 3 by index, so a tuple, a list or an array row all serve as a box. Items beyond
// the fourth are not looked at.
stitch::Box box_of(py::handle b) {
  auto at = [&](int k) { return host::to_double(b[py::int_(k)]); };
  return {at(0), at(1), at(2), at(3)};
}

py::array_t<double> pair_array(stitch::Point v) { return host::to_array({v.x, v.y}); }

// Only items 0 and 1 are read; a longer sequence is not rejected here.
stitch::Point point_of(py::handle p) {
  return {host::to_double(p[py::int_(0)]), host::to_double(p[py::int_(1)])};
}

// The partner table of the caller, a mapping {(i, end): (j, end)}.
stitch::PartnerFn partner_lookup(py::object partner) {
  // The lambda captures the table by value and so holds its own reference to it. With {(0, 1): (2,
  // 0)}, asking for the last vertex of fragment 0 gives the first vertex of fragment 2.
  return [partner](stitch::End e) -> std::optional<stitch::End> {
    std::optional<py::object> v = host::item_if_present(partner, py::make_tuple(e.first, e.second));
    // An end without an entry is an ordinary answer, not an error: nothing is joined there.
    if (!v) return std::nullopt;
    return stitch::End{host::to_int64((*v)[py::int_(0)]), host::to_int64((*v)[py::int_(1)])};
  };
}

// Resolves each (index, reversed) link to its fragment, gathers points, score and direction as a
// ChainPiece in travel order, and leaves the joining to the core merge. All host attributes are
// read before that merge starts.
py::tuple merge_chain(py::handle frags, py::handle chain) {
  HostGeomOps ops;
  py::list items = host::to_list(chain);  // our own list, whatever the caller's code does to theirs
  if (items.size() == 0) host::raise(PyExc_AssertionError, "_merge_chain needs a non-empty chain");
  // A view in pieces may point into its holder, so the holders have to live until the merge below
  // has returned.
  std::vector<host::Points> holders;
  std::vector<stitch::ChainPiece> pieces;
  for (py::handle link : items) {
    // The index goes to the caller's own frags[...], so a bad one raises whatever that container
    // raises.
    py::object f = frags[link[py::int_(0)]];
    holders.emplace_back();
    PolyView pts = host::polyline_view(f.attr("points"), holders.back());
    // An empty piece is refused here, before the core merge sees it; one such piece fails the
    // whole chain.
    if (pts.n == 0) host::raise_value_error("a chain piece has no vertex");
    pieces.push_back({pts, host::to_double(f.attr("score")), host::truth(link[py::int_(1)])});
  }
  stitch::Merged m = stitch::merge_chain(ops, pieces);
  return py::make_tuple(host::to_points(m.xy), m.score);
}

}  // namespace

void define_helpers(py::module_ m) {
  using host::ArrayArg;
  using host::FloatArg;
  using host::IntArg;
  m.def(
      "_continuation",
      [](ArrayArg a_fwd, ArrayArg b_fwd, py::object params) -> py::object {
        HostGeomOps ops;
        host::Points ha, hb;
        PolyView a = host::polyline_view(a_fwd, ha), b = host::polyline_view(b_fwd, hb);
        if (a.n == 0 || b.n == 0) host::raise_value_error("_continuation needs polylines with vertices");
        auto r = stitch::continuation(ops, a, b, join_settings(params));
        if (!r) return py::none();
        return py::make_tuple(r->dist, r->angle);
      },
      py::arg("a_fwd"), py::arg("b_fwd"), py::arg("params"),
      "Whether b_fwd (M, 2), starting at its cut end, continues a_fwd (N, 2), ending at its cut end,\n"
      "with the StitchParams' join_dist, dedup_chamfer, tangent_len and join_angle_deg:\n"
      "(distance in pixels, angle in degrees) when it does, else None.");
  m.def(
      "_nearest_on_polyline",
      [](ArrayArg p, ArrayArg poly, IntArg n) {
        HostGeomOps ops;
        host::Points h;
        stitch::Point at = point_of(p);
        PolyView line = host::polyline_view(poly, h);
        host::Count k = host::to_count(n);
        stitch::Nearest r = host::allocating("n", k, 2 * sizeof(double),
                                             [&] { return stitch::nearest_on_polyline(ops, at, line, k.n); });
        if (!r.valid) host::raise_value_error("attempt to get argmin of an empty sequence");
        return py::make_tuple(r.dist, r.pos, r.inside);
      },
      py::arg("p"), py::arg("poly"), py::arg("n") = 64,
      "The sample nearest to the point p (2,) among n samples spaced evenly along poly (N, 2):\n"
      "(distance, arc-length position of the sample, True unless it is the first or last sample).");
  m.def(
      "_travel_direction_at",
      [](ArrayArg pts, FloatArg s, FloatArg tangent_len) {
        HostGeomOps ops;
        host::Points h;
        return pair_array(stitch::travel_direction_at(ops, host::polyline_view(pts, h), host::to_double(s),
                                                      host::to_double(tangent_len)));
      },
      py::arg("pts"), py::arg("s"), py::arg("tangent_len"),
      "Direction of travel (2,) of pts (N, 2) over a window of tangent_len pixels centred on arc\n"
      "length s and cut off at its ends: a unit vector, or [0, 0] where the window has no extent.");
  m.def(
      "_travel_direction_at_end",
      [](ArrayArg pts, FloatArg tangent_len) {
        HostGeomOps ops;
        host::Points h;
        PolyView v = host::polyline_view(pts, h);
        if (v.n == 0) host::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
        return pair_array(stitch::travel_direction_at_end(ops, v, host::to_double(tangent_len)));
      },
      py::arg("pts"), py::arg("tangent_len"),
      "Direction of travel (2,) of pts (N, 2) over its last tangent_len pixels, towards its last\n"
      "vertex: a unit vector, or [0, 0] where the window has no extent.");
  m.def(
      "_unit", [](ArrayArg v) { return pair_array(stitch::unit(point_of(v))); }, py::arg("v"),
      "v (2,) scaled to unit length (2,); [0, 0] for a vector of length 1e-9 or less.");
  m.def(
      "_boxes_overlap",
      [](py::object a, py::object b, FloatArg margin) {
        return stitch::boxes_overlap(box_of(a), box_of(b), host::to_double(margin));
      },
      py::arg("a"), py::arg("b"), py::arg("margin"),
      "True when the boxes a and b, each (x_min, y_min, x_max, y_max), come within margin pixels\n"
      "of each other (a gap of exactly margin counts).");

  m.def(
      "_walk_chains",
      [](py::object frags, py::object partner) {
        host::SignalWatch watch;
        std::vector<stitch::Chain> chains = stitch::walk_chains(py::len(frags), partner_lookup(partner));
        py::list out;
        for (const stitch::Chain& chain : chains) {
          py::list c;
          for (const stitch::ChainLink& link : chain) c.append(py::make_tuple(link.index, link.reversed));
          out.append(c);
        }
        return out;
      },
      py::arg("frags"), py::arg("partner"),
      "The chains of len(frags) fragments joined by the partner table {(i, end): (j, end)} (end 0\n"
      "the first vertex, 1 the last): a list of chains, each a list of (index, reversed) in travel\n"
      "order; every fragment lies in exactly one chain.");
  m.def(
      "_merge_chain",
      [](py::object frags, py::object chain) {
        host::SignalWatch watch;
        return merge_chain(frags, chain);
      },
      py::arg("frags"), py::arg("chain"),
      "One polyline from a chain [(index, reversed)] of frags: (merged (N, 2), score), the score\n"
      "the mean of the pieces' scores weighted by their whole lengths.");
  m.def(
      "_cut_at",
      [](ArrayArg poly, FloatArg s) {
        HostGeomOps ops;
        host::Points h;
        PolyView v = host::polyline_view(poly, h);
        if (v.n == 0) host::raise_value_error("_cut_at needs a polyline with vertices");
        return host::to_points(stitch::cut_at(ops, v, host::to_double(s)));
      },
      py::arg("poly"), py::arg("s"),
      "The prefix (M, 2) of poly (N, 2) up to arc length s, ending exactly at the point at s.");
  m.def(
      "_result",
      [](ArrayArg points, IntArg cid, FloatArg score, py::object cut_ends, py::object params,
         py::object labelspace, py::object straighten_2pt) {
        HostGeomOps ops;
        host::Points h;
        PolyView v = host::polyline_view(points, h);
        return make_result(ops, v, cid, score, host::truth(cut_ends[py::int_(0)]),
                           host::truth(cut_ends[py::int_(1)]), result_settings(params, labelspace, straighten_2pt));
      },
      py::arg("points"), py::arg("cid"), py::arg("score"), py::arg("cut_ends"), py::arg("params"),
      py::arg("labelspace"), py::arg("straighten_2pt"),
      "The prediction record {\"category_id\", \"score\", \"points\", \"cut_ends\"} of points (N, 2):\n"
      "simplified with params.dp_eps, straightened when labelspace gives the category two points\n"
      "and straighten_2pt holds, in canonical order; cut_ends (first, last) follow the vertices.");
}

}  // namespace tavrel::stitch_module

// The stitching steps one by one, as module functions with private names: the probes, the
// continuation test, chain walks, merge, cut and result records.
#include "infer/stitch/helpers.h"

#include <pybind11/numpy.h>

#include <optional>

#include "core/stitch/chains.h"
#include "core/stitch/joins.h"
#include "core/stitch/probes.h"
#include "infer/stitch/inputs.h"
#include "infer/stitch/ops.h"
#include "infer/stitch/results.h"

namespace tavrel::stitch_module {

namespace {

stitch::Box box_of(py::handle b) {
  auto at = [&](int k) { return host::to_double(b[py::int_(k)]); };
  return {at(0), at(1), at(2), at(3)};
}

py::array_t<double> pair_array(stitch::Point v) { return host::to_array({v.x, v.y}); }

stitch::Point point_of(py::handle p) {
  return {host::to_double(p[py::int_(0)]), host::to_double(p[py::int_(1)])};
}

// The partner table of the caller, a mapping {(i, end): (j, end)}.
stitch::PartnerFn partner_lookup(py::object partner) {
  return [partner](stitch::End e) -> std::optional<stitch::End> {
    std::optional<py::object> v = host::item_if_present(partner, py::make_tuple(e.first, e.second));
    if (!v) return std::nullopt;
    return stitch::End{host::to_int64((*v)[py::int_(0)]), host::to_int64((*v)[py::int_(1)])};
  };
}

py::tuple merge_chain(py::handle frags, py::handle chain) {
  HostGeomOps ops;
  py::list items = host::to_list(chain);  // our own list, whatever the caller's code does to theirs
  if (items.size() == 0) host::raise(PyExc_AssertionError, "_merge_chain needs a non-empty chain");
  std::vector<host::Points> holders;
  std::vector<stitch::ChainPiece> pieces;
  for (py::handle link : items) {
    py::object f = frags[link[py::int_(0)]];
    holders.emplace_back();
    PolyView pts = host::polyline_view(f.attr("points"), holders.back());
    if (pts.n == 0) host::raise_value_error("a chain piece has no vertex");
    pieces.push_back({pts, host::to_double(f.attr("score")), host::truth(link[py::int_(1)])});
  }
  stitch::Merged m = stitch::merge_chain(ops, pieces);
  return py::make_tuple(host::to_points(m.xy), m.score);
}

}  // namespace

void define_helpers(py::module_ m) {
  m.def("_continuation", [](py::handle a_fwd, py::handle b_fwd, py::handle params) -> py::object {
    HostGeomOps ops;
    host::Points ha, hb;
    PolyView a = host::polyline_view(a_fwd, ha), b = host::polyline_view(b_fwd, hb);
    if (a.n == 0 || b.n == 0) host::raise_value_error("_continuation needs polylines with vertices");
    auto r = stitch::continuation(ops, a, b, join_settings(params));
    if (!r) return py::none();
    return py::make_tuple(r->dist, r->angle);
  });
  m.def(
      "_nearest_on_polyline",
      [](py::handle p, py::handle poly, py::handle n) {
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
      py::arg("p"), py::arg("poly"), py::arg("n") = 64);
  m.def("_travel_direction_at", [](py::handle pts, py::handle s, py::handle tangent_len) {
    HostGeomOps ops;
    host::Points h;
    return pair_array(stitch::travel_direction_at(ops, host::polyline_view(pts, h), host::to_double(s),
                                                  host::to_double(tangent_len)));
  });
  m.def("_travel_direction_at_end", [](py::handle pts, py::handle tangent_len) {
    HostGeomOps ops;
    host::Points h;
    PolyView v = host::polyline_view(pts, h);
    if (v.n == 0) host::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    return pair_array(stitch::travel_direction_at_end(ops, v, host::to_double(tangent_len)));
  });
  m.def("_unit", [](py::handle v) { return pair_array(stitch::unit(point_of(v))); });
  m.def("_boxes_overlap", [](py::handle a, py::handle b, py::handle margin) {
    return stitch::boxes_overlap(box_of(a), box_of(b), host::to_double(margin));
  });

  m.def("_walk_chains", [](py::handle frags, py::object partner) {
    std::vector<stitch::Chain> chains = stitch::walk_chains(py::len(frags), partner_lookup(partner));
    py::list out;
    for (const stitch::Chain& chain : chains) {
      py::list c;
      for (const stitch::ChainLink& link : chain) c.append(py::make_tuple(link.index, link.reversed));
      out.append(c);
    }
    return out;
  });
  m.def("_merge_chain", [](py::handle frags, py::handle chain) { return merge_chain(frags, chain); });
  m.def("_cut_at", [](py::handle poly, py::handle s) {
    HostGeomOps ops;
    host::Points h;
    PolyView v = host::polyline_view(poly, h);
    if (v.n == 0) host::raise_value_error("_cut_at needs a polyline with vertices");
    return host::to_points(stitch::cut_at(ops, v, host::to_double(s)));
  });
  m.def("_result", [](py::handle points, py::handle cid, py::handle score, py::handle cut_ends, py::handle params,
                      py::handle labelspace, py::handle straighten_2pt) {
    HostGeomOps ops;
    host::Points h;
    PolyView v = host::polyline_view(points, h);
    return make_result(ops, v, cid, score, host::truth(cut_ends[py::int_(0)]), host::truth(cut_ends[py::int_(1)]),
                       result_settings(params, labelspace, straighten_2pt));
  });
}

}  // namespace tavrel::stitch_module

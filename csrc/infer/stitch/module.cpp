// tavrel_morlan.infer.stitch: cut-end flags, duplicate removal, joins across chip borders and
// merged, simplified records for the fragments of overlapping chips.
#include <pybind11/pybind11.h>

#include "core/stitch/cut_flags.h"
#include "core/stitch/dedup.h"
#include "host/host.h"
#include "infer/stitch/helpers.h"
#include "infer/stitch/ops.h"
#include "infer/stitch/records.h"
#include "infer/stitch/stages.h"
#include "infer/stitch/state.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace stitch = tavrel::stitch;
using namespace tavrel::stitch_module;

TAVREL_MODULE(stitch, m) {
  m.doc() = "Stitching of polyline fragments found in overlapping chips into whole polylines.";
  state().bind(m);
  define_fragment(m);
  define_stitch_params(m);

  m.def(
      "cut_flags",
      [](py::handle points_local, py::handle chip_x0, py::handle chip_y0, py::handle chip_w,
         py::handle chip_h, py::handle image_w, py::handle image_h, py::handle eps) {
        host::Points holder;
        py::object pts = HostGeomOps::as_points(points_local);
        PolyView v = host::polyline_view(pts, holder);
        stitch::ChipFrame frame{host::to_double(chip_x0), host::to_double(chip_y0), host::to_double(chip_w),
                                host::to_double(chip_h),  host::to_double(image_w), host::to_double(image_h),
                                host::to_double(eps)};
        auto flags = stitch::cut_flags(v, frame);
        return py::make_tuple(flags.first, flags.second);
      },
      py::arg("points_local"), py::arg("chip_x0"), py::arg("chip_y0"), py::arg("chip_w"), py::arg("chip_h"),
      py::arg("image_w"), py::arg("image_h"), py::arg("eps") = 4.0,
      "(first end cut, last end cut) of a chip prediction in chip pixels.");

  m.def(
      "dedup_fragments",
      [](py::handle frags, py::handle params) { return dedup_fragments(frags, params, stitch::Search::kNearGrid); },
      py::arg("frags"), py::arg("params"),
      "The fragments that no higher-ranked fragment of the same category covers, in input order.\n\n"
      "Rank: score to three decimals, then length, both descending, then input order; a NaN score\n"
      "or length ranks after every number.");
  m.def(
      "stitch",
      [](py::handle fragments, py::object params, py::handle labelspace, py::handle straighten_2pt) {
        return stitch_fragments(fragments, params, labelspace, straighten_2pt);
      },
      py::arg("fragments"), py::arg("params") = py::none(), py::arg("labelspace") = py::none(),
      py::arg("straighten_2pt") = true,
      "Whole polylines as prediction records from chip fragments.\n\n"
      "After the first chain walk, a record lying wholly on the other records of its category goes,\n"
      "and so does a piece at a record's free cut end that lies on another record and on the other\n"
      "pieces, when the end it frees then joins in a second round over the same candidates.");

  // The same stages by the plain all-pairs definition, for checking the indexed search.
  m.def("_dedup_fragments_all_pairs", [](py::handle frags, py::handle params) {
    return dedup_fragments(frags, params, stitch::Search::kAllPairs);
  });
  m.def("_join_candidates_all_pairs", [](py::handle frags, py::handle params) {
    return join_candidates(frags, params, stitch::Search::kAllPairs);
  });

  m.def(
      "_join_candidates",
      [](py::handle frags, py::handle params) { return join_candidates(frags, params, stitch::Search::kNearGrid); },
      "Join candidates (cost, i, end_i, j, end_j) by cost ascending; equal costs keep their pair\n"
      "order, and a NaN cost comes after every number.");
  define_helpers(m);
}

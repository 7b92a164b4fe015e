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
  using host::ArrayArg;
  using host::FloatArg;
  m.doc() = "Stitching of polyline fragments found in overlapping chips into whole polylines.";
  state().bind(m);
  define_fragment(m);
  define_stitch_params(m);

  m.def(
      "cut_flags",
      [](ArrayArg points_local, FloatArg chip_x0, FloatArg chip_y0, FloatArg chip_w, FloatArg chip_h,
         FloatArg image_w, FloatArg image_h, FloatArg eps) {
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
      "(first end cut, last end cut) of a chip prediction points_local (N, 2) in chip pixels, for\n"
      "the chip at (chip_x0, chip_y0) of size chip_w x chip_h in an image_w x image_h image.\n\n"
      "An end is cut when it lies within eps pixels of a side of the chip (clipped to the image)\n"
      "that lies more than eps from the image border; (False, False) with no vertex.");

  m.def(
      "dedup_fragments",
      [](py::object frags, py::object params) { return dedup_fragments(frags, params, stitch::Search::kNearGrid); },
      py::arg("frags"), py::arg("params"),
      "The fragments of frags (a list of Fragment, each with two vertices or more) that no\n"
      "higher-ranked fragment of the same category covers, in input order: a new list of the same\n"
      "objects. params is a StitchParams (dedup_chamfer, dedup_cover).\n\n"
      "Rank: score to three decimals, then length, both descending, then input order; a NaN score\n"
      "or length ranks after every number.");
  m.def(
      "stitch",
      [](py::object fragments, py::object params, py::object labelspace, py::object straighten_2pt) {
        return stitch_fragments(fragments, params, labelspace, straighten_2pt);
      },
      py::arg("fragments"), py::arg("params") = py::none(), py::arg("labelspace") = py::none(),
      py::arg("straighten_2pt") = true,
      "Whole polylines as prediction records from chip fragments.\n\n"
      "fragments is a list of Fragment in image pixels (those with fewer than two vertices are\n"
      "left out), params a StitchParams (None: the defaults), labelspace a LabelSpace or None.\n"
      "Returns a list of records {\"category_id\", \"score\", \"points\" (N, 2), \"cut_ends\"}: duplicates\n"
      "removed, fragments joined at their cut ends and merged, each simplified with dp_eps,\n"
      "straightened when its category has two points and straighten_2pt holds, in canonical order.\n\n"
      "After the first chain walk, a record lying wholly on the other records of its category goes,\n"
      "and so does a piece at a record's free cut end that lies on another record and on the other\n"
      "pieces, when the end it frees then joins in a second round over the same candidates. Records\n"
      "are tested from the lowest-ranked up (score to three decimals, length, where their ends lie),\n"
      "so with distinct scores the records do not depend on the order of the fragments.");

  // The same stages by the plain all-pairs definition, for checking the indexed search.
  m.def(
      "_dedup_fragments_all_pairs",
      [](py::object frags, py::object params) { return dedup_fragments(frags, params, stitch::Search::kAllPairs); },
      py::arg("frags"), py::arg("params"), "dedup_fragments with every pair of fragments compared (no spatial index).");
  m.def(
      "_join_candidates_all_pairs",
      [](py::object frags, py::object params) { return join_candidates(frags, params, stitch::Search::kAllPairs); },
      py::arg("frags"), py::arg("params"), "_join_candidates with every pair of fragments tested (no spatial index).");

  m.def(
      "_join_candidates",
      [](py::object frags, py::object params) { return join_candidates(frags, params, stitch::Search::kNearGrid); },
      py::arg("frags"), py::arg("params"),
      "Join candidates [(cost, i, end_i, j, end_j)] between cut ends of two fragments of frags\n"
      "(a list of Fragment) of one category, each continuing the other, by cost ascending; equal\n"
      "costs keep their pair order, and a NaN cost comes after every number. End 0 is the first\n"
      "vertex, 1 the last; cost is the two distances plus half the two angles in degrees.");
  define_helpers(m);
}

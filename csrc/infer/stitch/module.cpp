// tavrel_morlan.infer.stitch: cut-end flags, duplicate removal, joins across chip borders and
// merged, simplified records for the fragments of overlapping chips.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/stitch/chains.h"
#include "core/stitch/cut_flags.h"
#include "core/stitch/dedup.h"
#include "core/stitch/joins.h"
#include "core/stitch/mend.h"
#include "infer/stitch/helpers.h"
#include "infer/stitch/inputs.h"
#include "infer/stitch/ops.h"
#include "infer/stitch/records.h"
#include "infer/stitch/results.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace stitch = tavrel::stitch;
namespace geom = tavrel::geom;
using namespace tavrel::stitch_module;

namespace {

// Releases the GIL for the span of a core call when no host function can be called from it.
class MaybeReleased {
 public:
  explicit MaybeReleased(const HostGeomOps& ops) {
    if (ops.everything_native()) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

py::list survivors(const FragmentSet& set, const std::vector<size_t>& keep) {
  py::list out;
  for (size_t k : keep) out.append(set.objects[k]);
  return out;
}

std::vector<size_t> run_dedup(const HostGeomOps& ops, const FragmentSet& set, py::handle params,
                              stitch::Search search) {
  if (set.frags.size() < 2) {
    // Nothing to compare, but a replaced length or box function is still asked about every
    // fragment: its caller may rely on its calls or its errors.
    for (const stitch::Frag& f : set.frags) {
      ops.arc_length(f.pts);
      ops.bbox(f.pts);
    }
    std::vector<size_t> all(set.frags.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = k;
    return all;
  }
  stitch::DedupSettings s = dedup_settings(params);
  MaybeReleased gil(ops);
  return stitch::dedup_keep(ops, set.frags, s, search);
}

std::vector<stitch::Candidate> run_joins(const HostGeomOps& ops, const FragmentSet& set, py::handle params,
                                         stitch::Search search) {
  size_t ends = 0;
  for (const stitch::Frag& f : set.frags) ends += f.cut[0] + f.cut[1];
  if (ends < 2) {
    for (const stitch::Frag& f : set.frags) ops.bbox(f.pts);  // a replaced bbox still sees every fragment
    return {};
  }
  stitch::JoinSettings s = join_settings(params);
  MaybeReleased gil(ops);
  return stitch::join_candidates(ops, set.frags, s, search);
}

py::list candidate_list(const std::vector<stitch::Candidate>& cands) {
  py::list out;
  for (const stitch::Candidate& c : cands) out.append(py::make_tuple(c.cost, c.i, c.end_i, c.j, c.end_j));
  return out;
}

py::object dedup_fragments(py::handle frags, py::handle params, stitch::Search search) {
  HostGeomOps ops;
  FragmentSet set = read_fragments(frags, kCategory | kScore, false);
  if (search == stitch::Search::kNearGrid) search = dedup_search(ops);
  return survivors(set, run_dedup(ops, set, params, search));
}

py::object join_candidates(py::handle frags, py::handle params, stitch::Search search) {
  HostGeomOps ops;
  FragmentSet set = read_fragments(frags, kCategory | kCutEnds, false);
  if (search == stitch::Search::kNearGrid) search = join_search(ops);
  return candidate_list(run_joins(ops, set, params, search));
}

std::vector<stitch::ChainPiece> pieces_of(const FragmentSet& set, const stitch::Chain& chain) {
  std::vector<stitch::ChainPiece> pieces;
  for (const stitch::ChainLink& link : chain) {
    const stitch::Frag& f = set.frags[static_cast<size_t>(link.index)];
    pieces.push_back({f.pts, f.score, link.reversed});
  }
  return pieces;
}

std::vector<stitch::Chain> chains_of(const std::vector<int64_t>& partner) {
  return stitch::walk_chains(partner.size() / 2, [&](stitch::End e) -> std::optional<stitch::End> {
    int64_t p = partner[static_cast<size_t>(2 * e.first + e.second)];
    if (p < 0) return std::nullopt;
    return stitch::End{p / 2, p % 2};
  });
}

py::list stitch_fragments(py::module_ m, py::handle fragments, py::object params, py::handle labelspace,
                          py::handle straighten_2pt) {
  if (params.is_none()) params = default_params(m);
  HostGeomOps ops;
  FragmentSet set = read_fragments(fragments, kCategory | kScore | kCutEnds, true);
  py::list out;
  if (set.frags.empty()) return out;
  ResultSettings rs = result_settings(params, labelspace, straighten_2pt);
  if (!host::truth(params.attr("enabled"))) {
    for (size_t k = 0; k < set.frags.size(); ++k) {
      const stitch::Frag& f = set.frags[k];
      out.append(make_result(ops, f.pts, set.category[k], set.score[k], f.cut[0], f.cut[1], rs));
    }
    return out;
  }
  FragmentSet kept = subset(set, run_dedup(ops, set, params, dedup_search(ops)));
  std::vector<stitch::Candidate> cands = run_joins(ops, kept, params, join_search(ops));
  std::vector<int64_t> partner;
  std::vector<stitch::Chain> chains;
  {
    MaybeReleased gil(ops);
    partner = stitch::pair_ends(kept.frags.size(), cands);
    chains = chains_of(partner);
  }
  if (chains.size() > 1) {
    stitch::DedupSettings s = dedup_settings(params);
    stitch::Mend mend;
    {
      py::gil_scoped_release release;  // the mend measures with the geometry core alone
      mend = stitch::mend_chains(kept.frags, cands, partner, chains, s);
      if (mend.changed) chains = chains_of(mend.partner);
    }
    if (mend.changed) kept = subset(kept, mend.keep);
  }
  // Each chain is merged and made a record before the next is merged, so replaced geometry and
  // the label space are called (and fail) in chain order.
  for (const stitch::Chain& chain : chains) {
    stitch::Merged merged;
    {
      MaybeReleased gil(ops);
      merged = stitch::merge_chain(ops, pieces_of(kept, chain));
    }
    const stitch::ChainLink& first = chain.front();
    const stitch::ChainLink& last = chain.back();
    const stitch::Frag& ff = kept.frags[static_cast<size_t>(first.index)];
    const stitch::Frag& lf = kept.frags[static_cast<size_t>(last.index)];
    bool first_cut = ff.cut[first.reversed ? 1 : 0];
    bool last_cut = lf.cut[last.reversed ? 0 : 1];
    out.append(make_result(ops, geom::view(merged.xy), kept.category[static_cast<size_t>(first.index)],
                           py::float_(merged.score), first_cut, last_cut, rs));
  }
  return out;
}

}  // namespace

TAVREL_MODULE(stitch, m) {
  m.doc() = "Stitching of polyline fragments found in overlapping chips into whole polylines.";
  geometry_names().bind(m);
  define_fragment(m);
  define_stitch_params(m);

  m.def(
      "cut_flags",
      [](py::handle points_local, py::handle chip_x0, py::handle chip_y0, py::handle chip_w,
         py::handle chip_h, py::handle image_w, py::handle image_h, py::handle eps) {
        GeometryNames& g = geometry_names();
        host::Points holder;
        py::object pts = g.as_points.native() ? py::object(host::as_points(points_local))
                                              : g.as_points.get()(points_local);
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
      [m](py::handle fragments, py::object params, py::handle labelspace, py::handle straighten_2pt) {
        return stitch_fragments(m, fragments, params, labelspace, straighten_2pt);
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

/*
 * Converts Python fragments and settings into the plain values the core works on, and picks the
 * search that suits the current geometry functions. The vectors of a FragmentSet run in parallel,
 * so reading and subsetting append to them together.
 */
#include "infer/stitch_inputs.h"

#include <string>

namespace tavrel::stitch_module {

FragmentSet read_fragments(py::handle list, unsigned what, bool drop_short) {
  FragmentSet out;
  py::dict classes;  // category ids that compare equal share one class
  // A list is used as it is; another iterable is first gathered into a new one.
  py::list items(py::reinterpret_borrow<py::object>(list));
  for (size_t k = 0; k < items.size(); ++k) {
    py::object f = items[k];
    host::Points holder;
    PolyView pts = host::polyline_view(f.attr("points"), holder);
    // Skipped before its other fields are read, so positions in the result can differ from k,
    // which counts in the caller's list.
    if (drop_short && pts.n < 2) continue;
    if (pts.n == 0) host::raise_value_error("fragment " + std::to_string(k) + " has no vertex");
    stitch::Frag frag;
    frag.pts = pts;
    py::object cid = py::none();
    if (what & kCategory) {
      cid = f.attr("category_id");
      // Numbers are given in order of first appearance: ids 7, 7.0 and 9 become 0, 0 and 1. Ids
      // must be hashable.
      if (!classes.contains(cid)) classes[cid] = py::int_(static_cast<int64_t>(classes.size()));
      frag.cls = host::to_int64(classes[cid]);
    }
    // A field not asked for is stored as None, which keeps the vectors aligned.
    py::object score = py::none();
    if (what & kScore) {
      score = f.attr("score");
      frag.score = host::to_double(score);
    }
    if (what & kCutEnds) {
      py::object ends = f.attr("cut_ends");
      frag.cut[0] = host::truth(ends[py::int_(0)]);
      frag.cut[1] = host::truth(ends[py::int_(1)]);
    }
    out.objects.push_back(f);
    out.category.push_back(cid);
    out.score.push_back(score);
    out.holders.push_back(holder);
    out.frags.push_back(frag);
  }
  return out;
}

// Follows the order of keep. Class numbers are carried over, so they may have gaps.
FragmentSet subset(const FragmentSet& all, const std::vector<size_t>& keep) {
  FragmentSet out;
  for (size_t k : keep) {
    out.objects.push_back(all.objects[k]);
    out.category.push_back(all.category[k]);
    out.score.push_back(all.score[k]);
    out.holders.push_back(all.holders[k]);
    out.frags.push_back(all.frags[k]);
  }
  return out;
}

namespace {
double field(py::handle params, const char* name) { return host::to_double(params.attr(name)); }
}  // namespace

stitch::DedupSettings dedup_settings(py::handle params) {
  return {field(params, "dedup_chamfer"), field(params, "dedup_cover")};
}

stitch::JoinSettings join_settings(py::handle params) {
  // Joins also use dedup_chamfer, as their second setting.
  return {field(params, "join_dist"), field(params, "dedup_chamfer"), field(params, "tangent_len"),
          field(params, "join_angle_deg")};
}

stitch::Search dedup_search(const HostGeomOps& ops) {
  using G = stitch::GeomOps;
  // One replaced function among these four is enough for the box grid. A replaced coverage slows
  // duplicate removal but not join_search, which does not list it.
  return ops.all_native({G::kArcLength, G::kBbox, G::kCoverage, G::kResample}) ? stitch::Search::kNearGrid
                                                                              : stitch::Search::kBoxGrid;
}

stitch::Search join_search(const HostGeomOps& ops) {
  using G = stitch::GeomOps;
  return ops.all_native({G::kArcLength, G::kBbox, G::kPointAt, G::kResample}) ? stitch::Search::kNearGrid
                                                                             : stitch::Search::kBoxGrid;
}

}  // namespace tavrel::stitch_module

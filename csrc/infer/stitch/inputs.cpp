#include "infer/stitch/inputs.h"

#include <algorithm>
#include <optional>
#include <string>

#include "host/interrupt.h"
#include "infer/stitch/state.h"

namespace tavrel::stitch_module {

namespace {

// The class of a category id: ids that compare equal (1, 1.0, numpy's 1) share one class.
int64_t class_of(py::dict& classes, py::handle cid) {
  if (std::optional<py::object> known = host::item_if_present(classes, cid)) return host::to_int64(*known);
  // Classes are numbered from 0 in order of first appearance: ids 7, 3, 7.0 become 0, 1, 0.
  int64_t next = static_cast<int64_t>(classes.size());
  classes[cid] = py::int_(next);
  return next;
}

}  // namespace

FragmentSet read_fragments(py::handle list, unsigned what, bool drop_short) {
  const State& names = state();
  FragmentSet out;
  py::dict classes;
  // A list of our own: a fragment's attribute may be host code that changes the caller's list.
  py::list items = host::to_list(list);
  std::vector<host::Points> holders;
  size_t total = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    host::check_signals();
    py::object f = items[k];
    host::Points holder;
    PolyView pts = host::polyline_view(f.attr(names.points), holder);
    if (drop_short && pts.n < 2) continue;
    if (pts.n == 0) host::raise_value_error("fragment " + std::to_string(k) + " has no vertex");
    stitch::Frag frag;
    frag.pts = pts;
    py::object cid = py::none();
    if (what & kCategory) {
      cid = f.attr(names.category_id);
      frag.cls = class_of(classes, cid);
    }
    py::object score = py::none();
    if (what & kScore) {
      score = f.attr(names.score);
      frag.score = host::to_double(score);
    }
    if (what & kCutEnds) {
      py::object ends = f.attr(names.cut_ends);
      frag.cut[0] = host::truth(ends[py::int_(0)]);
      frag.cut[1] = host::truth(ends[py::int_(1)]);
    }
    out.objects.push_back(f);
    out.category.push_back(std::move(cid));
    out.score.push_back(std::move(score));
    holders.push_back(std::move(holder));
    out.frags.push_back(frag);
    total += 2 * pts.n;
  }
  // Filled as it is copied (no pass that only zeroes it), asking about signals on the way.
  out.arena = std::make_shared<std::vector<double>>();
  out.arena->reserve(total);
  for (stitch::Frag& frag : out.frags) {
    host::check_signals();
    size_t at = out.arena->size();
    out.arena->insert(out.arena->end(), frag.pts.xy, frag.pts.xy + 2 * frag.pts.n);
    frag.pts.xy = out.arena->data() + at;
  }
  return out;
}

FragmentSet subset(const FragmentSet& all, const std::vector<size_t>& keep) {
  FragmentSet out;
  // Sharing the arena keeps the copied frag pointers valid even after the full set is gone.
  out.arena = all.arena;
  for (size_t k : keep) {
    out.objects.push_back(all.objects[k]);
    out.category.push_back(all.category[k]);
    out.score.push_back(all.score[k]);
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
  return {field(params, "join_dist"), field(params, "dedup_chamfer"), field(params, "tangent_len"),
          field(params, "join_angle_deg")};
}

stitch::Search dedup_search(const HostGeomOps& ops) {
  using G = stitch::GeomOps;
  // The near grid is chosen only if all four listed steps are native; a single one that is not
  // selects the box grid.
  return ops.all_native({G::kArcLength, G::kBbox, G::kCoverage, G::kResample}) ? stitch::Search::kNearGrid
                                                                              : stitch::Search::kBoxGrid;
}

stitch::Search join_search(const HostGeomOps& ops) {
  using G = stitch::GeomOps;
  // Same rule as for dedup, but joining depends on kPointAt where dedup depends on kCoverage.
  return ops.all_native({G::kArcLength, G::kBbox, G::kPointAt, G::kResample}) ? stitch::Search::kNearGrid
                                                                             : stitch::Search::kBoxGrid;
}

}  // namespace tavrel::stitch_module

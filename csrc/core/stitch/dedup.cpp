#include "core/stitch/dedup.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/interrupt/interrupt.h"
#include "core/stitch/grid.h"
#include "core/stitch/measured.h"
#include "core/stitch/ordering.h"
#include "core/stitch/probes.h"
#include "core/stitch/segment_index.h"

namespace tavrel::stitch {

namespace {

struct Dedup {
  const GeomOps& ops;
  const std::vector<Frag>& f;
  const DedupSettings& s;
  Search search;
  std::vector<double> length;
  std::vector<geom::Box> box;
  std::vector<char> finite;

  // Whether kept fragment j covers candidate i. The tests run in their defined order; the near
  // search adds exact distance bounds first, which only skip pairs the end tests would reject.
  bool covers(size_t i, size_t j) const {
    if (f[j].cls != f[i].cls) return false;
    if (!boxes_overlap(box[i], box[j], s.chamfer)) return false;
    Point first = first_vertex(f[i].pts), last = last_vertex(f[i].pts);
    if (search == Search::kNearGrid && finite[i] && finite[j]) {
      for (Point p : {first, last})
        if (geom::point_distance(f[j].pts, p.x, p.y) > s.chamfer + rounding_slack(s.chamfer, p))
          return false;
    }
    // The comparisons are written negated so that a NaN coverage or distance counts as not covered
    // and the candidate stays.
    if (!(ops.coverage(f[i].pts, f[j].pts, s.chamfer) >= s.cover)) return false;
    if (!(nearest_on_polyline(ops, first, f[j].pts).dist <= s.chamfer)) return false;
    if (!(nearest_on_polyline(ops, last, f[j].pts).dist <= s.chamfer)) return false;
    return true;
  }

  std::vector<size_t> ranking() const {
    std::vector<double> score(f.size());
    for (size_t k = 0; k < f.size(); ++k) score[k] = f[k].score;
    return rank_by_score_and_length(score, length);
  }

  // The near search with a finite tolerance. Only whether some kept fragment covers a candidate
  // matters, not which (the tests call nothing outside), so the one that covered the candidate
  // before is asked first: runs of near-identical fragments then cost one test each. Otherwise
  // only kept fragments (the index's active ones) within dedup_chamfer of both of the candidate's
  // end vertices can pass the end tests: those with segments there, or, for a fragment that is
  // not finite, whose samples (which are then its vertices) lie there. From an end vertex that is not finite no
  // sample is within a finite distance, so such a candidate stays.
  std::vector<size_t> run_near(const std::vector<size_t>& order, const std::vector<int64_t>& cls,
                               const std::vector<uint32_t>& all, const std::vector<PolyView>& lines) {
    size_t n = f.size();
    ClassSegments index(cls, all, choose_piece(lines, s.chamfer));
    for (size_t k = 0; k < n; ++k) index.add_polyline(static_cast<uint32_t>(k), f[k].pts, !finite[k]);
    index.build();
    kept_at.assign(n, -1);
    int64_t hint = -1;
    for (size_t i : order) {
      interrupt::tick();
      Point p = first_vertex(f[i].pts), q = last_vertex(f[i].pts);
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(q.x) && std::isfinite(q.y)) {
        if (hint >= 0 && covers(i, static_cast<size_t>(hint))) continue;
        int64_t by = first_cover(i, kept_among(near_both_ends(index, i, p, q)));
        if (by >= 0) {
          hint = by;
          continue;
        }
      }
      keep(i);
      index.activate(static_cast<uint32_t>(i));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  // The active ids near both end vertices p and q of i (both end tests need them near: the
  // distance bound, or a sample there). Where lines crowd round one end, the other end alone
  // gives a short list; the two lists are crossed only when both ends are crowded.
  const std::vector<uint32_t>& near_both_ends(ClassSegments& index, size_t i, Point p, Point q) {
    constexpr size_t kFew = 32;
    int64_t cls = f[i].cls;
    if (const std::vector<uint32_t>* few = index.few_near_point(cls, p.x, p.y, s.chamfer, kFew)) return *few;
    if (const std::vector<uint32_t>* few = index.few_near_point(cls, q.x, q.y, s.chamfer, kFew)) return *few;
    first_ids = index.near_point(cls, p.x, p.y, s.chamfer, true);
    const std::vector<uint32_t>& at_last = index.near_point(cls, q.x, q.y, s.chamfer, true);
    both.clear();
    std::set_intersection(first_ids.begin(), first_ids.end(), at_last.begin(), at_last.end(), std::back_inserter(both));
    return both;
  }

  std::vector<uint32_t> first_ids, both;
  std::vector<size_t> kept;             // in the order kept
  std::vector<int64_t> kept_at;         // position in `kept`
  std::vector<uint32_t> seqs;

  // The positions in `kept` of the kept ones among ids, ascending.
  const std::vector<uint32_t>& kept_among(const std::vector<uint32_t>& ids) {
    seqs.clear();
    for (uint32_t id : ids)
      if (kept_at[id] >= 0) seqs.push_back(static_cast<uint32_t>(kept_at[id]));
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }
  // The first kept fragment at these positions that covers i, or -1.
  int64_t first_cover(size_t i, const std::vector<uint32_t>& at) const {
    for (uint32_t seq : at)
      if (covers(i, kept[seq])) return static_cast<int64_t>(kept[seq]);
    return -1;
  }
  void keep(size_t i) {
    kept_at[i] = static_cast<int64_t>(kept.size());
    kept.push_back(i);
  }

  std::vector<size_t> run() {
    size_t n = f.size();
    length.resize(n);
    box.resize(n);
    finite.resize(n);
    for (size_t k = 0; k < n; ++k) {
      length[k] = ops.arc_length(f[k].pts);
      box[k] = ops.bbox(f[k].pts);
      finite[k] = points_finite(f[k].pts);
    }
    std::vector<size_t> order = ranking();
    bool near = search == Search::kNearGrid;
    std::vector<PolyView> lines = lines_of(f);
    double cell = near ? choose_segment_cell(lines, s.chamfer) : choose_cell(box, 0.0);
    // Every fragment is in the grids from the start; a query keeps those already kept.
    std::vector<int64_t> cls = classes_of(f);
    std::vector<uint32_t> all = all_ids(n);
    ClassGrids grid(cls, all, box, cell);
    for (size_t k = 0; k < n; ++k) {
      if (near) grid.insert_segments(static_cast<uint32_t>(k), f[k].pts);
      else grid.insert(static_cast<uint32_t>(k), box[k]);
    }
    grid.build();
    // Where the grid is crowded (repeats, lines through one place, long lines, NaN), the tree.
    if (near && std::isfinite(s.chamfer) && grid.crowd() > kCrowdedCell) return run_near(order, cls, all, lines);
    kept_at.assign(n, -1);
    for (size_t i : order) {
      interrupt::tick();
      const std::vector<uint32_t>* near_ids = nullptr;
      if (search == Search::kBoxGrid) {
        near_ids = &grid.near_box(f[i].cls, box[i], s.chamfer);
      } else if (near && finite[i]) {
        Point p = first_vertex(f[i].pts);
        near_ids = &grid.near_point(f[i].cls, p.x, p.y, s.chamfer);
      }
      if (near_ids) {
        kept_among(*near_ids);
      } else {
        seqs.clear();
        for (size_t k = 0; k < kept.size(); ++k) seqs.push_back(static_cast<uint32_t>(k));
      }
      if (first_cover(i, seqs) < 0) keep(i);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }
};

}  // namespace

std::vector<size_t> dedup_keep(const GeomOps& ops, const std::vector<Frag>& frags,
                               const DedupSettings& s, Search search) {
  MeasuringOps measuring;
  Dedup d{ops_for(search, ops, measuring), frags, s, search, {}, {}, {}, {}, {}, {}, {}};
  return d.run();
}

}  // namespace tavrel::stitch

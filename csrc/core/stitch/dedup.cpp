/*
 * Removes duplicates greedily: fragments are taken from the best rank down, and one is dropped as
 * soon as an already kept fragment covers it. Lengths, boxes and finiteness are measured first,
 * because the ranking, the cell size and the pair tests read them. The grids only shorten the list
 * of kept fragments to try; the decision rests with the pair test.
 */
#include "core/stitch/dedup.h"

#include <algorithm>
#include <cmath>

#include "core/stitch/grid.h"
#include "core/stitch/measured.h"
#include "core/stitch/ordering.h"
#include "core/stitch/probes.h"

namespace tavrel::stitch {

namespace {

// The three vectors start empty and are filled by run(), so ranking() and covers() depend on its
// measuring loop having finished.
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
    std::vector<PolyView> lines;
    for (const Frag& fr : f) lines.push_back(fr.pts);
    // The near grid stores segments, so its cells follow segment size; the box grid stores whole
    // boxes and takes its cells from those.
    double cell = near ? choose_segment_cell(lines, s.chamfer) : choose_cell(box, 0.0);
    // Every fragment is in the grids from the start; a query keeps those already kept.
    std::vector<int64_t> cls(n);
    std::vector<uint32_t> all(n);
    for (size_t k = 0; k < n; ++k) {
      cls[k] = f[k].cls;
      all[k] = static_cast<uint32_t>(k);
    }
    ClassGrids grid(cls, all, box, cell);
    for (size_t k = 0; k < n; ++k) {
      if (near) grid.insert_segments(static_cast<uint32_t>(k), f[k].pts);
      else grid.insert(static_cast<uint32_t>(k), box[k]);
    }
    grid.build();
    std::vector<size_t> kept;            // in the order kept
    std::vector<int64_t> kept_at(n, -1);  // position in `kept`
    std::vector<uint32_t> seqs;
    for (size_t i : order) {
      seqs.clear();
      const std::vector<uint32_t>* near_ids = nullptr;
      if (search == Search::kBoxGrid) {
        near_ids = &grid.near_box(f[i].cls, box[i], s.chamfer);
      } else if (near && finite[i]) {
        // Looking around the first vertex alone is enough: a covering fragment must pass within
        // chamfer of it, so one that is absent here would fail the end test anyway.
        Point p = first_vertex(f[i].pts);
        near_ids = &grid.near_point(f[i].cls, p.x, p.y, s.chamfer);
      }
      if (near_ids) {
        for (uint32_t id : *near_ids)
          if (kept_at[id] >= 0) seqs.push_back(static_cast<uint32_t>(kept_at[id]));
        // Ids arrive in input order. Sorting their positions in kept restores rank order, the
        // order in which the full scan below tries them.
        std::sort(seqs.begin(), seqs.end());
      } else {
        for (size_t k = 0; k < kept.size(); ++k) seqs.push_back(static_cast<uint32_t>(k));
      }
      bool dropped = false;
      for (uint32_t seq : seqs)
        if (covers(i, kept[seq])) {
          dropped = true;
          break;
        }
      if (dropped) continue;
      kept_at[i] = static_cast<int64_t>(kept.size());
      kept.push_back(i);
    }
    // Sorting has to wait until the loop ends, since kept_at holds positions in the unsorted list.
    // Keeping fragment 2 and then 0 returns 0, 2.
    std::sort(kept.begin(), kept.end());
    return kept;
  }
};

}  // namespace

std::vector<size_t> dedup_keep(const GeomOps& ops, const std::vector<Frag>& frags,
                               const DedupSettings& s, Search search) {
  // Must outlive d, whose ops member refers to it in the near search.
  MeasuringOps measuring;
  Dedup d{ops_for(search, ops, measuring), frags, s, search, {}, {}, {}};
  return d.run();
}

}  // namespace tavrel::stitch

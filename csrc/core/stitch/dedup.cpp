#include "core/stitch/dedup.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/stitch/grid.h"
#include "core/stitch/ordering.h"
#include "core/stitch/probes.h"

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
    if (!(ops.coverage(f[i].pts, f[j].pts, s.chamfer) >= s.cover)) return false;
    if (!(nearest_on_polyline(ops, first, f[j].pts).dist <= s.chamfer)) return false;
    if (!(nearest_on_polyline(ops, last, f[j].pts).dist <= s.chamfer)) return false;
    return true;
  }

  std::vector<size_t> ranking() const {
    std::vector<double> r(f.size());
    for (size_t k = 0; k < f.size(); ++k) r[k] = round3(f[k].score);
    std::vector<size_t> order(f.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = compare_nan_last(-r[a], -r[b]);
      if (c) return c < 0;
      return compare_nan_last(-length[a], -length[b]) < 0;
    });
    return order;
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
    std::vector<size_t> kept;
    kept.reserve(n);
    double radius = search == Search::kNearGrid ? s.chamfer : 0.0;
    BoxGrid grid(finite_extent(box), choose_cell(box, radius), 4 * n + 16, n);
    std::vector<uint32_t> every;  // the kept positions in order, for the plain search
    for (size_t i : order) {
      const std::vector<uint32_t>* seqs = &every;
      if (search == Search::kBoxGrid) {
        const geom::Box& b = box[i];
        double m = s.chamfer, slack = rounding_slack(m, {b.x_min, b.y_min}) +
                                      rounding_slack(0.0, {b.x_max, b.y_max});
        seqs = &grid.query(b.x_min - m - slack, b.y_min - m - slack, b.x_max + m + slack,
                           b.y_max + m + slack);
      } else if (search == Search::kNearGrid) {
        Point p = first_vertex(f[i].pts);
        double r = std::max(s.chamfer, 0.0) + rounding_slack(s.chamfer, p);
        if (finite[i]) seqs = &grid.query(p.x - r, p.y - r, p.x + r, p.y + r);
      }
      bool dropped = false;
      for (uint32_t seq : *seqs)
        if (covers(i, kept[seq])) {
          dropped = true;
          break;
        }
      if (dropped) continue;
      uint32_t seq = static_cast<uint32_t>(kept.size());
      grid.insert(seq, box[i], search == Search::kNearGrid && !finite[i]);
      every.push_back(seq);
      kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }
};

}  // namespace

std::vector<size_t> dedup_keep(const GeomOps& ops, const std::vector<Frag>& frags,
                               const DedupSettings& s, Search search) {
  Dedup d{ops, frags, s, search, {}, {}, {}};
  return d.run();
}

}  // namespace tavrel::stitch

#include "core/stitch/joins.h"

#include <algorithm>
#include <cmath>

#include "core/stitch/grid.h"
#include "core/stitch/ordering.h"
#include "core/stitch/probes.h"

namespace tavrel::stitch {

std::optional<Continuation> continuation(const GeomOps& ops, PolyView a_fwd, PolyView b_fwd,
                                         const JoinSettings& s) {
  Point p = last_vertex(a_fwd);
  Nearest near = nearest_on_polyline(ops, p, b_fwd);
  double dist, at;
  if (near.inside) {
    if (near.dist > s.chamfer) return std::nullopt;
    dist = near.dist;
    at = near.pos;
  } else {
    Point b0 = first_vertex(b_fwd);
    double dx = p.x - b0.x, dy = p.y - b0.y;
    double gap = std::sqrt(dx * dx + dy * dy);
    if (gap > s.join_dist || near.dist > s.join_dist) return std::nullopt;
    dist = gap;
    at = 0.0;
  }
  Point da = travel_direction_at_end(ops, a_fwd, s.tangent_len);
  Point db = travel_direction_at(ops, b_fwd, at, s.tangent_len);
  double c = da.x * db.x + da.y * db.y;
  if (c < -1.0) c = -1.0;  // NaN stays NaN, as a clip leaves it
  if (c > 1.0) c = 1.0;
  double angle = std::acos(c) * (180.0 / M_PI);
  if (angle > s.join_angle_deg) return std::nullopt;
  return Continuation{dist, angle};
}

namespace {

struct Joins {
  const GeomOps& ops;
  const std::vector<Frag>& f;
  const JoinSettings& s;
  Search search;
  std::vector<geom::Box> box;
  std::vector<char> finite;
  std::vector<Coords> rev;  // reversed copies of fragments with a cut end

  // Fragment k with its end `end` as the last vertex, or as the first.
  PolyView ending_at(size_t k, int end) const { return end == 0 ? geom::view(rev[k]) : f[k].pts; }
  PolyView starting_at(size_t k, int end) const { return end == 0 ? f[k].pts : geom::view(rev[k]); }
  Point end_vertex(size_t k, int end) const {
    return end == 0 ? first_vertex(f[k].pts) : last_vertex(f[k].pts);
  }

  // Exact bound: a cut end farther than any limit from the other fragment cannot join it.
  // (NaN when either limit is NaN: a NaN limit rejects nothing.)
  double reach() const {
    if (std::isnan(s.chamfer) || std::isnan(s.join_dist)) return NAN;
    return std::max(s.chamfer, s.join_dist);
  }
  bool beyond_reach(Point p, size_t other) const {
    double r = reach();
    return geom::point_distance(f[other].pts, p.x, p.y) > r + rounding_slack(r, p);
  }

  void try_pair(size_t i, int ei, size_t j, int ej, std::vector<Candidate>& out) const {
    if (f[i].cls != f[j].cls) return;
    if (!boxes_overlap(box[i], box[j], s.join_dist)) return;
    bool bounds = search == Search::kNearGrid && finite[i] && finite[j];
    if (bounds && beyond_reach(end_vertex(i, ei), j)) return;
    auto r1 = continuation(ops, ending_at(i, ei), starting_at(j, ej), s);
    if (!r1) return;
    if (bounds && beyond_reach(end_vertex(j, ej), i)) return;
    auto r2 = continuation(ops, ending_at(j, ej), starting_at(i, ei), s);
    if (!r2) return;
    double cost = (r1->dist + r2->dist) + 0.5 * (r1->angle + r2->angle);
    out.push_back({cost, static_cast<uint32_t>(i), static_cast<uint8_t>(ei),
                   static_cast<uint32_t>(j), static_cast<uint8_t>(ej)});
  }

  std::vector<Candidate> run() {
    size_t n = f.size();
    std::vector<std::pair<uint32_t, uint8_t>> ends;
    for (size_t k = 0; k < n; ++k)
      for (int e = 0; e < 2; ++e)
        if (f[k].cut[e]) ends.push_back({static_cast<uint32_t>(k), static_cast<uint8_t>(e)});
    box.resize(n);
    finite.resize(n);
    rev.resize(n);
    for (size_t k = 0; k < n; ++k) {
      box[k] = ops.bbox(f[k].pts);
      finite[k] = points_finite(f[k].pts);
      if (f[k].cut[0] || f[k].cut[1]) rev[k] = geom::reversed(f[k].pts);
    }
    std::vector<Candidate> out;
    if (search == Search::kAllPairs) {
      for (size_t a = 0; a < ends.size(); ++a)
        for (size_t b = a + 1; b < ends.size(); ++b)
          if (ends[a].first != ends[b].first)
            try_pair(ends[a].first, ends[a].second, ends[b].first, ends[b].second, out);
    } else {
      search_grid(ends, out);
    }
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
      return compare_nan_last(a.cost, b.cost) < 0;
    });
    return out;
  }

  // The same pairs in the same order: for each cut end in order, the later fragments near it
  // ascending, each with its cut ends in order.
  void search_grid(const std::vector<std::pair<uint32_t, uint8_t>>& ends, std::vector<Candidate>& out) {
    size_t n = f.size();
    bool near = search == Search::kNearGrid;
    double radius = near ? host_max(reach(), 0.0) : 0.0;
    BoxGrid grid(finite_extent(box), choose_cell(box, radius), 4 * n + 16, n);
    for (size_t k = 0; k < n; ++k)
      if (f[k].cut[0] || f[k].cut[1]) grid.insert(static_cast<uint32_t>(k), box[k], near && !finite[k]);
    for (auto [i, ei] : ends) {
      const std::vector<uint32_t>* js;
      if (near) {
        Point p = end_vertex(i, ei);
        double r = radius + rounding_slack(radius, p);
        if (!finite[i]) r = NAN;  // returns every fragment
        js = &grid.query(p.x - r, p.y - r, p.x + r, p.y + r);
      } else {
        const geom::Box& b = box[i];
        double m = s.join_dist, slack = rounding_slack(m, {b.x_min, b.y_min}) +
                                        rounding_slack(0.0, {b.x_max, b.y_max});
        js = &grid.query(b.x_min - m - slack, b.y_min - m - slack, b.x_max + m + slack,
                         b.y_max + m + slack);
      }
      for (uint32_t j : *js) {
        if (j <= i) continue;
        for (int ej = 0; ej < 2; ++ej)
          if (f[j].cut[ej]) try_pair(i, ei, j, ej, out);
      }
    }
  }
};

}  // namespace

std::vector<Candidate> join_candidates(const GeomOps& ops, const std::vector<Frag>& frags,
                                       const JoinSettings& s, Search search) {
  Joins j{ops, frags, s, search, {}, {}, {}};
  return j.run();
}

}  // namespace tavrel::stitch

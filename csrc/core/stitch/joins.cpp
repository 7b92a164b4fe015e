#include "core/stitch/joins.h"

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
  interrupt::Poll& poll = interrupt::current();

  // Fragment k with its end `end` as the last vertex, or as the first.
  PolyView ending_at(size_t k, int end) const { return end == 0 ? geom::view(rev[k]) : f[k].pts; }
  PolyView starting_at(size_t k, int end) const { return end == 0 ? f[k].pts : geom::view(rev[k]); }
  Point end_vertex(size_t k, int end) const {
    return end == 0 ? first_vertex(f[k].pts) : last_vertex(f[k].pts);
  }

  // A cut end p cannot be continued by `other` (starting at its cut end b0) when p is farther
  // than dedup_chamfer from the whole line, so it cannot project inside, and farther than
  // join_dist from b0, so the gap fails too.
  bool beyond_reach(Point p, size_t other, int other_end) const {
    Point b0 = end_vertex(other, other_end);
    double dx = p.x - b0.x, dy = p.y - b0.y;
    if (!(std::sqrt(dx * dx + dy * dy) > s.join_dist)) return false;
    return geom::point_distance(f[other].pts, p.x, p.y) > s.chamfer + rounding_slack(s.chamfer, p);
  }

  void try_pair(size_t i, int ei, size_t j, int ej, std::vector<Candidate>& out) const {
    poll.tick();
    if (f[i].cls != f[j].cls) return;
    if (!boxes_overlap(box[i], box[j], s.join_dist)) return;
    bool bounds = search == Search::kNearGrid && finite[i] && finite[j];
    if (bounds && beyond_reach(end_vertex(i, ei), j, ej)) return;
    auto r1 = continuation(ops, ending_at(i, ei), starting_at(j, ej), s);
    if (!r1) return;
    if (bounds && beyond_reach(end_vertex(j, ej), i, ei)) return;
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
    } else if (search == Search::kBoxGrid) {
      search_boxes(ends, out);
    } else {
      search_near(ends, out);
    }
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
      return compare_nan_last(a.cost, b.cost) < 0;
    });
    return out;
  }

  // The same pairs in the same order: for each cut end in order, the later fragments that can
  // reach it, ascending, each with its cut ends in order.
  void visit(uint32_t i, uint8_t ei, const std::vector<uint32_t>& js, std::vector<Candidate>& out) const {
    for (uint32_t j : js) {
      if (j <= i) continue;
      for (int ej = 0; ej < 2; ++ej)
        if (f[j].cut[ej]) try_pair(i, ei, j, ej, out);
    }
  }

  std::vector<uint32_t> with_cut_ends() const {
    std::vector<uint32_t> ids;
    for (size_t k = 0; k < f.size(); ++k)
      if (f[k].cut[0] || f[k].cut[1]) ids.push_back(static_cast<uint32_t>(k));
    return ids;
  }

  // Fragments whose boxes come within join_dist of the box of i: the pairs the box test passes.
  void search_boxes(const std::vector<std::pair<uint32_t, uint8_t>>& ends, std::vector<Candidate>& out) {
    ClassGrids grid(classes_of(f), with_cut_ends(), box, choose_cell(box, 0.0));
    for (uint32_t k : with_cut_ends()) grid.insert(k, box[k]);
    grid.build();
    for (auto [i, ei] : ends) visit(i, ei, grid.near_box(f[i].cls, box[i], s.join_dist), out);
  }

  // A cut end p can be continued by j only when j's line comes within dedup_chamfer of p (p
  // projects inside j) or j's cut end lies within join_dist of p (the gap): one index over the
  // segments and one over the cut ends answer the two questions.
  void search_near(const std::vector<std::pair<uint32_t, uint8_t>>& ends, std::vector<Candidate>& out) {
    bool bounded = std::isfinite(s.chamfer) && std::isfinite(s.join_dist);
    // A direction of travel taken at a NaN vertex is the zero vector, which meets every direction
    // without an infinite part at the angle this gives: with a smaller limit, such an end joins
    // only fragments with an infinite coordinate.
    double zero_angle = std::acos(0.0) * (180.0 / M_PI);
    bool tree_serves = bounded && zero_angle > s.join_angle_deg;
    if (!search_near_grid(ends, out, tree_serves)) search_near_finite(ends, out);
  }

  // With the measures bounded and NaN ends unable to join: fragments with an infinite coordinate
  // are tried with every end; every other fragment is found by its finite segments (its finite
  // vertices too when it has a NaN, since the samples of such a line are its vertices) and by a
  // cut end that is finite.
  void search_near_finite(const std::vector<std::pair<uint32_t, uint8_t>>& ends, std::vector<Candidate>& out) {
    double r_line = std::max(s.chamfer, 0.0), r_end = std::max(s.join_dist, 0.0);
    std::vector<PolyView> lines = lines_of(f);
    std::vector<char> infinite(f.size(), 0);
    for (size_t k = 0; k < f.size(); ++k) {
      for (size_t c = 0; c < 2 * f[k].pts.n; ++c) infinite[k] |= std::isinf(f[k].pts.xy[c]);
    }
    std::vector<int64_t> cls = classes_of(f);
    std::vector<uint32_t> members = with_cut_ends();
    ClassSegments line_index(cls, members, choose_piece(lines, r_line));
    ClassSegments end_index(cls, members, 0.0);
    std::vector<uint32_t> wild;
    for (uint32_t k : members) {
      line_index.add_polyline(k, f[k].pts, !finite[k]);
      if (infinite[k]) wild.push_back(k);
    }
    for (auto [k, e] : ends) {
      Point q = end_vertex(k, e);
      end_index.add_point(k, q.x, q.y);  // a point that is not finite is left out
    }
    line_index.build();
    end_index.build();
    std::vector<uint32_t> js, both;
    for (auto [i, ei] : ends) {
      poll.tick();
      Point p = end_vertex(i, ei);
      if (infinite[i]) {
        visit(i, ei, members, out);
        continue;
      }
      js.clear();
      if (std::isfinite(p.x) && std::isfinite(p.y)) {
        const std::vector<uint32_t>& by_line = line_index.near_point(f[i].cls, p.x, p.y, r_line);
        both.assign(by_line.begin(), by_line.end());
        const std::vector<uint32_t>& by_end = end_index.near_point(f[i].cls, p.x, p.y, r_end);
        std::set_union(both.begin(), both.end(), by_end.begin(), by_end.end(), std::back_inserter(js));
      }
      both.swap(js);
      js.clear();
      std::set_union(both.begin(), both.end(), wild.begin(), wild.end(), std::back_inserter(js));
      visit(i, ei, js, out);
    }
  }

  // False, having done nothing, when `unless_crowded` and a grid is crowded (repeats, lines
  // through one place, long lines, NaN), where the trees search faster.
  bool search_near_grid(const std::vector<std::pair<uint32_t, uint8_t>>& ends, std::vector<Candidate>& out,
                        bool unless_crowded) {
    double r_line = std::max(s.chamfer, 0.0), r_end = std::max(s.join_dist, 0.0);
    bool bounded = std::isfinite(s.chamfer) && std::isfinite(s.join_dist);
    std::vector<PolyView> lines = lines_of(f);
    std::vector<geom::Box> end_boxes;
    for (auto [k, e] : ends) {
      Point q = end_vertex(k, e);
      end_boxes.push_back({q.x, q.y, q.x, q.y});
    }
    std::vector<int64_t> cls = classes_of(f);
    std::vector<uint32_t> members = with_cut_ends();
    ClassGrids line_grid(cls, members, box, choose_segment_cell(lines, r_line));
    ClassGrids end_grid(cls, members, box, choose_cell(end_boxes, r_end));
    for (uint32_t k : members) line_grid.insert_segments(k, f[k].pts);
    for (size_t a = 0; a < ends.size(); ++a) end_grid.insert(ends[a].first, end_boxes[a]);
    line_grid.build();
    end_grid.build();
    if (unless_crowded && std::max(line_grid.crowd(), end_grid.crowd()) > kCrowdedCell) return false;
    std::vector<uint32_t> js;
    for (auto [i, ei] : ends) {
      poll.tick();
      Point p = end_vertex(i, ei);
      if (!bounded || !finite[i]) {
        visit(i, ei, line_grid.query(f[i].cls, NAN, NAN, NAN, NAN), out);  // every fragment
        continue;
      }
      const std::vector<uint32_t>& by_line = line_grid.near_point(f[i].cls, p.x, p.y, r_line);
      const std::vector<uint32_t>& by_end = end_grid.near_point(f[i].cls, p.x, p.y, r_end);
      js.clear();
      std::set_union(by_line.begin(), by_line.end(), by_end.begin(), by_end.end(), std::back_inserter(js));
      visit(i, ei, js, out);
    }
    return true;
  }
};

}  // namespace

std::vector<Candidate> join_candidates(const GeomOps& ops, const std::vector<Frag>& frags,
                                       const JoinSettings& s, Search search) {
  MeasuringOps measuring;
  Joins j{ops_for(search, ops, measuring), frags, s, search, {}, {}, {}};
  return j.run();
}

}  // namespace tavrel::stitch

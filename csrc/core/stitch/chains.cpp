#include "core/stitch/chains.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/interrupt/interrupt.h"

#include "core/stitch/growing_line.h"
#include "core/stitch/probes.h"

namespace tavrel::stitch {

std::vector<int64_t> pair_ends(size_t n, const std::vector<Candidate>& candidates) {
  std::vector<int64_t> partner(2 * n, -1);
  interrupt::Poll& poll = interrupt::current();
  for (const Candidate& c : candidates) {
    poll.tick();
    int64_t a = 2 * static_cast<int64_t>(c.i) + c.end_i, b = 2 * static_cast<int64_t>(c.j) + c.end_j;
    if (partner[a] >= 0 || partner[b] >= 0) continue;
    partner[a] = b;
    partner[b] = a;
  }
  return partner;
}

std::vector<Chain> walk_chains(size_t n, const PartnerFn& partner) {
  std::unordered_set<int64_t> visited;
  std::vector<Chain> chains;
  interrupt::Poll& poll = interrupt::current();
  for (int64_t start = 0; start < static_cast<int64_t>(n); ++start) {
    poll.tick();
    if (visited.count(start)) continue;
    // Back to the head of the chain (or round a ring to where it started).
    End head{start, 0};
    std::unordered_set<int64_t> seen{start};
    while (std::optional<End> p = partner(head)) {
      if (seen.count(p->first)) break;
      seen.insert(p->first);
      head = {p->first, 1 - p->second};
    }
    Chain chain;
    End current = head;  // (fragment, end at which the walk enters it)
    while (!visited.count(current.first)) {
      visited.insert(current.first);
      chain.push_back({current.first, current.second == 1});
      std::optional<End> next = partner({current.first, 1 - current.second});
      if (!next) break;
      current = *next;
    }
    chains.push_back(std::move(chain));
  }
  return chains;
}

Coords cut_at(const GeomOps& ops, PolyView poly, double s) {
  std::vector<double> cum = ops.cumulative_length(poly);
  Coords keep;
  // Vertices at or within 1e-9 of s are left out because the exact point at s follows: with
  // cumulative lengths 0, 5, 10 and s = 5 only the first vertex is copied.
  for (size_t k = 0; k < std::min(cum.size(), poly.n); ++k)
    if (cum[k] < s - 1e-9) {
      keep.push_back(poly.x(k));
      keep.push_back(poly.y(k));
    }
  Point end = ops.point_at_arclength(poly, s);
  if (keep.empty()) return Coords{end.x, end.y};
  keep.push_back(end.x);
  keep.push_back(end.y);
  return ops.dedupe(geom::view(keep));
}

double projected_arclength(PolyView line, const std::vector<double>& cum, Point p) {
  double best = std::numeric_limits<double>::infinity(), at = 0.0;
  for (size_t i = 1; i < std::min(line.n, cum.size()); ++i) {
    double vx = line.x(i) - line.x(i - 1), vy = line.y(i) - line.y(i - 1);
    double wx = p.x - line.x(i - 1), wy = p.y - line.y(i - 1);
    double vv = vx * vx + vy * vy;
    double t = vv > 0.0 ? (wx * vx + wy * vy) / vv : 0.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    double dx = p.x - (line.x(i - 1) + t * vx), dy = p.y - (line.y(i - 1) + t * vy);
    double d = std::sqrt(dx * dx + dy * dy);
    // Strict comparison keeps the first of equally near feet. For a segment (0, 0) to (10, 0)
    // starting at length 0, the point (4, 3) gives t = 0.4, distance 3 and position 4.
    if (d < best) {
      best = d;
      at = t == 0.0 ? cum[i - 1] : (t == 1.0 ? cum[i] : cum[i - 1] + t * (cum[i] - cum[i - 1]));
    }
  }
  return at;
}

namespace {

Coords oriented(const ChainPiece& piece) {
  return piece.reversed ? geom::reversed(piece.pts) : Coords(piece.pts.xy, piece.pts.xy + 2 * piece.pts.n);
}

void append_rows(Coords& to, const Coords& rows) { to.insert(to.end(), rows.begin(), rows.end()); }

// One merge step: the merged line is cut back where the next piece begins, measured on the
// whole merged line, and the piece is appended. Each step is linear in the merged line.
void merge_step(const GeomOps& ops, Coords& merged, const Coords& pts) {
  // m points into merged's storage, so it must not be read after merged is assigned or grown.
  PolyView m = geom::view(merged);
  double s = projected_arclength(m, ops.cumulative_length(m), first_vertex(geom::view(pts)));
  if (s < ops.arc_length(m) - 1e-6) merged = cut_at(ops, m, s);
  append_rows(merged, pts);
  merged = ops.dedupe(geom::view(merged));
}

}  // namespace

Merged merge_chain(const GeomOps& ops, const std::vector<ChainPiece>& pieces) {
  double total = 0.0, weighted = 0.0;
  Coords merged;
  // With the geometry core's own functions, steps after the first (which leaves the line free of
  // repeats) run on a line that keeps its lengths between steps.
  std::optional<GrowingLine> line;
  bool native = ops.all_native({GeomOps::kArcLength, GeomOps::kCumulative, GeomOps::kPointAt, GeomOps::kDedupe});
  for (size_t k = 0; k < pieces.size(); ++k) {
    Coords pts = oriented(pieces[k]);
    double length = host_max(ops.arc_length(geom::view(pts)), 1e-6);
    total = total + length;
    weighted = weighted + pieces[k].score * length;
    if (k == 0) {
      merged = std::move(pts);
    } else if (line) {
      line->merge(pts);
    } else {
      merge_step(ops, merged, pts);
      if (native) line.emplace(std::move(merged));
    }
    interrupt::tick();
  }
  if (line) merged = line->take();
  return Merged{std::move(merged), weighted / host_max(total, 1e-6)};
}

}  // namespace tavrel::stitch

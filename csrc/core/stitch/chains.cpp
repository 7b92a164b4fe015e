#include "core/stitch/chains.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/stitch/measured.h"
#include "core/stitch/probes.h"

namespace tavrel::stitch {

std::vector<int64_t> pair_ends(size_t n, const std::vector<Candidate>& candidates) {
  std::vector<int64_t> partner(2 * n, -1);
  for (const Candidate& c : candidates) {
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
  for (int64_t start = 0; start < static_cast<int64_t>(n); ++start) {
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

namespace {

Coords oriented(const ChainPiece& piece) {
  return piece.reversed ? geom::reversed(piece.pts) : Coords(piece.pts.xy, piece.pts.xy + 2 * piece.pts.n);
}

void append_rows(Coords& to, const Coords& rows) { to.insert(to.end(), rows.begin(), rows.end()); }

}  // namespace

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
    if (d < best) {
      best = d;
      at = t == 0.0 ? cum[i - 1] : (t == 1.0 ? cum[i] : cum[i - 1] + t * (cum[i] - cum[i - 1]));
    }
  }
  return at;
}

namespace {

// One merge step: the merged line is cut back where the next piece begins, measured on the
// whole merged line, and the piece is appended. Here every step asks the geometry functions
// about the whole merged line.
void merge_step(const GeomOps& ops, Coords& merged, const Coords& pts) {
  PolyView m = geom::view(merged);
  double s = projected_arclength(m, ops.cumulative_length(m), first_vertex(geom::view(pts)));
  if (s < ops.arc_length(m) - 1e-6) merged = cut_at(ops, m, s);
  append_rows(merged, pts);
  merged = ops.dedupe(geom::view(merged));
}

// The same merge for finite native geometry, keeping the merged line's cumulative lengths up to
// date instead of measuring the whole line again at every step. The figures are identical: the
// lengths are the same running sums, and removing a repeated vertex removes a zero term.
class IncrementalLine {
 public:
  explicit IncrementalLine(const Coords& first) : xy_(first) { extend_cum(0); }

  void add(const Coords& pts) {
    size_t n = cum_.size();
    double length = cum_.back();
    double s = projected_arclength(geom::view(xy_), cum_, {pts[0], pts[1]});
    size_t keep = n;
    if (s < length - 1e-6) {
      keep = static_cast<size_t>(std::lower_bound(cum_.begin(), cum_.end(), s - 1e-9) - cum_.begin());
      Point end = point_on(xy_.data(), cum_, s);
      xy_.resize(2 * keep);
      cum_.resize(keep);
      push(end.x, end.y);
    }
    for (size_t k = 0; k < pts.size() / 2; ++k) push(pts[2 * k], pts[2 * k + 1]);
    if (!deduped_) {  // the first piece came as given; later steps only append
      xy_ = geom::dedupe(geom::view(xy_));
      deduped_ = true;
      keep = 0;
    }
    cum_.resize(std::min(keep, cum_.size()));
    extend_cum(cum_.size());
  }

  Coords take() { return std::move(xy_); }

 private:
  void push(double x, double y) {
    size_t n = xy_.size() / 2;
    if (deduped_ && n > 0 && xy_[2 * n - 2] == x && xy_[2 * n - 1] == y) return;
    xy_.push_back(x);
    xy_.push_back(y);
  }
  void extend_cum(size_t from) {
    size_t n = xy_.size() / 2;
    cum_.resize(n);
    if (from == 0 && n > 0) cum_[0] = 0.0, from = 1;
    for (size_t i = from; i < n; ++i)
      cum_[i] = cum_[i - 1] + geom::segment_length(xy_[2 * i - 2], xy_[2 * i - 1], xy_[2 * i], xy_[2 * i + 1]);
  }

  Coords xy_;
  std::vector<double> cum_;
  bool deduped_ = false;
};

}  // namespace

Merged merge_chain(const GeomOps& ops, const std::vector<ChainPiece>& pieces) {
  bool incremental = pieces.size() > 1 &&
                     ops.all_native({GeomOps::kArcLength, GeomOps::kCumulative, GeomOps::kPointAt,
                                     GeomOps::kResample, GeomOps::kDedupe});
  for (const ChainPiece& piece : pieces) incremental = incremental && points_finite(piece.pts);
  double total = 0.0, weighted = 0.0;
  Coords merged;
  std::optional<IncrementalLine> line;
  for (size_t k = 0; k < pieces.size(); ++k) {
    Coords pts = oriented(pieces[k]);
    double length = host_max(ops.arc_length(geom::view(pts)), 1e-6);
    total = total + length;
    weighted = weighted + pieces[k].score * length;
    if (incremental) {
      if (k == 0) line.emplace(pts);
      else line->add(pts);
    } else if (k == 0) {
      merged = std::move(pts);
    } else {
      merge_step(ops, merged, pts);
    }
  }
  return Merged{incremental ? line->take() : std::move(merged), weighted / host_max(total, 1e-6)};
}

}  // namespace tavrel::stitch

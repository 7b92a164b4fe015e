#include "core/stitch/mend.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/interrupt/interrupt.h"

#include "core/stitch/grid.h"
#include "core/stitch/segment_index.h"
#include "core/stitch/ordering.h"
#include "core/stitch/probes.h"

namespace tavrel::stitch {

namespace {

int entry_end(const ChainLink& l) { return l.reversed ? 1 : 0; }
int exit_end(const ChainLink& l) { return l.reversed ? 0 : 1; }

// The length of p summed in the order the chain travels it, as the merge measures its
// oriented copy, so that a chain's score here is the score of its record to the last bit.
double oriented_length(PolyView p, bool reversed) {
  double total = 0.0;
  for (size_t k = 1; k < p.n; ++k) {
    size_t i = reversed ? p.n - k : k;
    total += geom::segment_length(p.x(i - 1), p.y(i - 1), p.x(i), p.y(i));
  }
  return total;
}

// The number of samples coverage takes of a polyline of this length.
long coverage_samples(double length, double tol) {
  double step = std::max(tol * 0.5, 0.5);
  if (!(std::isfinite(length) && length > 0.0)) return 2;
  return static_cast<long>(std::clamp(std::ceil(length / step) + 1.0, 2.0, 256.0));
}

struct Mender {
  const std::vector<Frag>& f;
  const std::vector<Chain>& chains;
  const DedupSettings& s;
  std::vector<size_t> owner;  // the chain of each fragment
  std::vector<char> out;      // dropped, or set aside while its chain's end is tested
  // The segments of every fragment, in a grid where it stays sparse, else in a tree.
  ClassGrids grid;
  std::optional<ClassSegments> tree;
  interrupt::Poll& poll = interrupt::current();

  Mender(const std::vector<Frag>& frags, const std::vector<Chain>& cs, const DedupSettings& settings)
      : f(frags), chains(cs), s(settings), owner(frags.size()), out(frags.size(), 0), grid(make_grid()) {
    for (size_t k = 0; k < chains.size(); ++k)
      for (const ChainLink& l : chains[k]) owner[static_cast<size_t>(l.index)] = k;
    if (grid.crowd() > kCrowdedCell) tree.emplace(make_tree());
  }

  ClassGrids make_grid() const {
    std::vector<geom::Box> boxes;
    for (const Frag& fr : f) boxes.push_back(geom::bbox(fr.pts));
    std::vector<uint32_t> all = all_ids(f.size());
    ClassGrids g(classes_of(f), all, boxes, choose_segment_cell(lines_of(f), s.chamfer));
    for (uint32_t k : all) g.insert_segments(k, f[k].pts);
    g.build();
    return g;
  }

  ClassSegments make_tree() const {
    std::vector<uint32_t> all = all_ids(f.size());
    ClassSegments t(classes_of(f), all, choose_piece(lines_of(f), s.chamfer));
    for (uint32_t k : all) t.add_polyline(k, f[k].pts, false);
    t.build();
    return t;
  }

  Point vertex(size_t i, int end) const { return end == 0 ? first_vertex(f[i].pts) : last_vertex(f[i].pts); }

  // Whether p lies within dedup_chamfer of a fragment of class cls that `admit` takes. `last`
  // holds the fragment found for the point before, the first one tried: neighbouring samples
  // of a piece mostly lie on the same fragment.
  template <class Admit>
  bool near(int64_t cls, Point p, const Admit& admit, int64_t* last) {
    poll.tick();
    auto within = [&](uint32_t id) {
      return admit(id) && geom::point_distance(f[id].pts, p.x, p.y) <= s.chamfer;
    };
    // No finite distance from a point that is not finite is within a finite one.
    if (std::isfinite(s.chamfer) && !(std::isfinite(p.x) && std::isfinite(p.y))) return false;
    if (*last >= 0 && within(static_cast<uint32_t>(*last))) return true;
    for (uint32_t id : tree ? tree->near_point(cls, p.x, p.y, s.chamfer) : grid.near_point(cls, p.x, p.y, s.chamfer))
      if (within(id)) {
        *last = id;
        return true;
      }
    return false;
  }

  // The coverage rule against the union of the fragments `admit` takes, with no sample left
  // out: both ends within dedup_chamfer of the union, every sample (taken of each piece as
  // coverage takes them) too, and that whole fraction at least dedup_cover. The slack a single
  // cover allows would, against a union, hide the hole between two of its members: a record
  // bridging two others would go and leave the hole open.
  template <class Admit>
  bool covered(const std::vector<PolyView>& pieces, Point a, Point b, int64_t cls, const Admit& admit) {
    if (!(1.0 >= s.cover)) return false;
    int64_t last = -1;
    if (!near(cls, a, admit, &last) || !near(cls, b, admit, &last)) return false;
    for (PolyView p : pieces) {
      long count = coverage_samples(geom::arc_length(p), s.chamfer);
      Coords samples = geom::resample_dense(p, count);
      for (long j = 0; j < count; ++j)
        if (!near(cls, {samples[2 * j], samples[2 * j + 1]}, admit, &last)) return false;
    }
    return true;
  }

  // The free-end vertices of chain k, the smaller in (x, y) order first: where the chain lies,
  // whichever way the walk happened to travel it.
  static bool before(Point a, Point b) {
    int c = compare_nan_last(a.x, b.x);
    return c != 0 ? c < 0 : compare_nan_last(a.y, b.y) < 0;
  }
  std::pair<Point, Point> free_ends(size_t k) const {
    const Chain& ch = chains[k];
    Point a = vertex(static_cast<size_t>(ch.front().index), entry_end(ch.front()));
    Point b = vertex(static_cast<size_t>(ch.back().index), exit_end(ch.back()));
    return before(b, a) ? std::make_pair(b, a) : std::make_pair(a, b);
  }

  // The chains ranked by score to three decimals, then summed length, both descending, then by
  // their free ends in (x, y) order: a ranking of the records themselves, so that the mend's
  // outcome does not hang on the order the fragments came in. Chain order is the last resort.
  std::vector<size_t> ranked_chains() const {
    std::vector<double> score, length;
    for (const Chain& ch : chains) {
      double total = 0.0, weighted = 0.0;
      for (const ChainLink& l : ch) {
        const Frag& fr = f[static_cast<size_t>(l.index)];
        double len = host_max(oriented_length(fr.pts, l.reversed), 1e-6);
        total = total + len;
        weighted = weighted + fr.score * len;
      }
      score.push_back(weighted / host_max(total, 1e-6));
      length.push_back(total);
    }
    std::vector<size_t> ranked = rank_by_score_and_length(score, length);
    std::vector<std::pair<Point, Point>> ends;
    for (size_t k = 0; k < chains.size(); ++k) ends.push_back(free_ends(k));
    auto key_tied = [&](size_t a, size_t b) {
      return compare_nan_last(round3(score[a]), round3(score[b])) == 0 &&
             compare_nan_last(length[a], length[b]) == 0;
    };
    auto geometric = [&](size_t a, size_t b) {
      const auto &ea = ends[a], &eb = ends[b];
      if (before(ea.first, eb.first)) return true;
      if (before(eb.first, ea.first)) return false;
      return before(ea.second, eb.second);
    };
    for (size_t lo = 0; lo < ranked.size();) {  // runs of equal keys, ordered by where they lie
      size_t hi = lo + 1;
      while (hi < ranked.size() && key_tied(ranked[lo], ranked[hi])) ++hi;
      std::stable_sort(ranked.begin() + static_cast<long>(lo), ranked.begin() + static_cast<long>(hi), geometric);
      lo = hi;
    }
    return ranked;
  }

  // Records lying on the other records of their class go, the lowest-ranked tested first.
  void drop_contained_records(const std::vector<size_t>& ranked) {
    for (auto it = ranked.rbegin(); it != ranked.rend(); ++it) {
      size_t k = *it;
      const Chain& ch = chains[k];
      std::vector<PolyView> pieces;
      for (const ChainLink& l : ch) pieces.push_back(f[static_cast<size_t>(l.index)].pts);
      Point a = vertex(static_cast<size_t>(ch.front().index), entry_end(ch.front()));
      Point b = vertex(static_cast<size_t>(ch.back().index), exit_end(ch.back()));
      auto other = [&](uint32_t id) { return !out[id] && owner[id] != k; };
      if (!covered(pieces, a, b, f[static_cast<size_t>(ch.front().index)].cls, other)) continue;
      for (const ChainLink& l : ch) out[static_cast<size_t>(l.index)] = 1;
    }
  }

  struct Peel {
    std::vector<size_t> gone;  // the pieces taken off one end of a chain
    int64_t freed;             // the end they leave free, as 2 * fragment + end
  };

  // Whether the piece at a free cut end of chain k goes: the end lies on another record, and
  // the piece on the other fragments of its class.
  bool loose(size_t k, const ChainLink& link, int end, const std::vector<int64_t>& partner) {
    size_t i = static_cast<size_t>(link.index);
    if (!f[i].cut[end] || partner[2 * i + static_cast<size_t>(end)] >= 0) return false;  // a ring's joint stays
    auto foreign = [&](uint32_t id) { return !out[id] && owner[id] != k; };
    int64_t last = -1;
    if (!near(f[i].cls, vertex(i, end), foreign, &last)) return false;
    auto other = [&](uint32_t id) { return !out[id] && id != i; };
    return covered({f[i].pts}, first_vertex(f[i].pts), last_vertex(f[i].pts), f[i].cls, other);
  }

  // Chains are peeled lowest-ranked first, and each from the side of its smaller free end first,
  // so that what one peel takes away from the next does not depend on the input order.
  std::vector<Peel> peel_loose_ends(const std::vector<int64_t>& partner, const std::vector<size_t>& ranked) {
    std::vector<Peel> peels;
    for (auto it = ranked.rbegin(); it != ranked.rend(); ++it) {
      size_t k = *it;
      const Chain& ch = chains[k];
      if (out[static_cast<size_t>(ch.front().index)]) continue;
      size_t lo = 0, hi = ch.size() - 1;  // the pieces still on
      Point front = vertex(static_cast<size_t>(ch.front().index), entry_end(ch.front()));
      Point back = vertex(static_cast<size_t>(ch.back().index), exit_end(ch.back()));
      int first_side = before(back, front) ? 1 : 0;
      for (int turn = 0; turn < 2; ++turn) {
        int side = turn == 0 ? first_side : 1 - first_side;
        Peel p;
        while (lo < hi) {
          const ChainLink& link = side == 0 ? ch[lo] : ch[hi];
          if (!loose(k, link, side == 0 ? entry_end(link) : exit_end(link), partner)) break;
          p.gone.push_back(static_cast<size_t>(link.index));
          out[static_cast<size_t>(link.index)] = 1;
          if (side == 0) ++lo;
          else --hi;
        }
        if (p.gone.empty()) continue;
        const ChainLink& end = side == 0 ? ch[lo] : ch[hi];
        p.freed = 2 * end.index + (side == 0 ? entry_end(end) : exit_end(end));
        peels.push_back(std::move(p));
      }
    }
    return peels;
  }
};

}  // namespace

Mend mend_chains(const std::vector<Frag>& frags, const std::vector<Candidate>& cands,
                 const std::vector<int64_t>& partner, const std::vector<Chain>& chains,
                 const DedupSettings& s) {
  Mend mend;
  // One record has nothing to lie on, and nothing lies within a distance that is not >= 0.
  if (chains.size() < 2 || !(s.chamfer >= 0.0)) return mend;
  Mender m(frags, chains, s);
  std::vector<size_t> ranked = m.ranked_chains();
  m.drop_contained_records(ranked);
  std::vector<Mender::Peel> peels = m.peel_loose_ends(partner, ranked);
  std::vector<char>& out = m.out;
  if (std::find(out.begin(), out.end(), 1) == out.end()) return mend;

  // The first round's joins between survivors stay; a second round over the same candidates
  // in the same order lets the freed ends join (ends free after the first round have no
  // candidate between them left, so only freed ends can take one).
  std::vector<int64_t> joined(partner.size(), -1);
  for (size_t a = 0; a < partner.size(); ++a)
    if (partner[a] >= 0 && !out[a / 2] && !out[static_cast<size_t>(partner[a]) / 2]) joined[a] = partner[a];
  if (!peels.empty()) {
    for (const Candidate& c : cands) {
      size_t a = 2 * static_cast<size_t>(c.i) + c.end_i, b = 2 * static_cast<size_t>(c.j) + c.end_j;
      if (out[c.i] || out[c.j] || joined[a] >= 0 || joined[b] >= 0) continue;
      joined[a] = static_cast<int64_t>(b);
      joined[b] = static_cast<int64_t>(a);
    }
    // Pieces whose freed end found no partner go back with their first-round joins.
    for (const Mender::Peel& p : peels)
      if (joined[static_cast<size_t>(p.freed)] < 0)
        for (size_t i : p.gone) out[i] = 0;
    for (size_t a = 0; a < partner.size(); ++a)
      if (joined[a] < 0 && partner[a] >= 0 && !out[a / 2] && !out[static_cast<size_t>(partner[a]) / 2])
        joined[a] = partner[a];
    if (std::find(out.begin(), out.end(), 1) == out.end()) return mend;
  }

  mend.changed = true;
  std::vector<int64_t> renumber(frags.size(), -1);
  for (size_t i = 0; i < frags.size(); ++i)
    if (!out[i]) {
      renumber[i] = static_cast<int64_t>(mend.keep.size());
      mend.keep.push_back(i);
    }
  mend.partner.assign(2 * mend.keep.size(), -1);
  for (size_t a = 0; a < joined.size(); ++a) {
    if (joined[a] < 0 || out[a / 2]) continue;
    int64_t b = joined[a];
    mend.partner[2 * static_cast<size_t>(renumber[a / 2]) + a % 2] = 2 * renumber[static_cast<size_t>(b) / 2] + b % 2;
  }
  return mend;
}

}  // namespace tavrel::stitch

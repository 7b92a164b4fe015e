// Pairing of cut ends, chain walks and the merge of a chain into one polyline.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/stitch/joins.h"

namespace tavrel::stitch {

using End = std::pair<int64_t, int64_t>;  // (fragment index, end): 0 first vertex, 1 last
using PartnerFn = std::function<std::optional<End>(End)>;

struct ChainLink {
  int64_t index;
  bool reversed;  // traversed from its last vertex to its first
};
using Chain = std::vector<ChainLink>;

// Greedy pairing in candidate order, each end at most once: partner[2 * i + end] is
// 2 * j + end_j, or -1 for a free end.
std::vector<int64_t> pair_ends(size_t n, const std::vector<Candidate>& candidates);

// Chains in increasing order of their lowest fragment index; a ring opens at the joint at the
// last vertex of its lowest-index fragment.
std::vector<Chain> walk_chains(size_t n, const PartnerFn& partner);

struct ChainPiece {
  PolyView pts;
  double score;
  bool reversed;
};

struct Merged {
  Coords xy;
  double score;  // length-weighted mean of the pieces' scores, untrimmed lengths
};

// Requires at least one piece.
Merged merge_chain(const GeomOps& ops, const std::vector<ChainPiece>& pieces);

// The arc length along `line` (cumulative lengths `cum`) of its point nearest to p, the first
// such point when several are equally near. The merge cuts the line merged so far there: the
// exact foot on the whole line, since a position on evenly spaced samples would be as coarse as
// the merged line is long and make a long chain double back on itself at its joints.
double projected_arclength(PolyView line, const std::vector<double>& cum, Point p);

// The prefix of poly up to arc length s, ending exactly at the point at s.
Coords cut_at(const GeomOps& ops, PolyView poly, double s);

}  // namespace tavrel::stitch

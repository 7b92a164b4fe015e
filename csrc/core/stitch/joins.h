// Join candidates: pairs of cut ends of two fragments of one category where each cut end lies on
// the other fragment and the directions of travel agree, ranked by cost.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/stitch/fragment.h"

namespace tavrel::stitch {

struct JoinSettings {
  double join_dist;       // box margin; endpoint gap and distance beyond the other's end
  double chamfer;         // distance of a cut end projecting inside the other fragment
  double tangent_len;     // window of a direction of travel
  double join_angle_deg;  // largest angle between the directions at a join
};

struct Continuation {
  double dist;
  double angle;
};

struct Candidate {
  double cost;
  uint32_t i;
  uint8_t end_i;
  uint32_t j;
  uint8_t end_j;
};

// Whether b_fwd (starting at its cut end) continues a_fwd (ending at its cut end).
std::optional<Continuation> continuation(const GeomOps& ops, PolyView a_fwd, PolyView b_fwd,
                                         const JoinSettings& s);

// Candidates sorted by cost ascending, equal costs in pair order; a NaN cost sorts last.
std::vector<Candidate> join_candidates(const GeomOps& ops, const std::vector<Frag>& frags,
                                       const JoinSettings& s, Search search);

}  // namespace tavrel::stitch

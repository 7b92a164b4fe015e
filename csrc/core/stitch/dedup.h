// Duplicate removal: a fragment covered by a higher-ranked fragment of the same category goes.
#pragma once
#include <vector>

#include "core/stitch/fragment.h"

namespace tavrel::stitch {

struct DedupSettings {
  double chamfer;  // box margin, coverage tolerance and end distance
  double cover;    // smallest covered fraction that makes a duplicate
};

// Indices of the surviving fragments, ascending. Ranking: score to three decimals descending,
// then length descending, then input order; a NaN score or length ranks after every number.
std::vector<size_t> dedup_keep(const GeomOps& ops, const std::vector<Frag>& frags,
                               const DedupSettings& s, Search search);

}  // namespace tavrel::stitch

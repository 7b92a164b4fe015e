// A mend between the first chain walk and the merge, for what pairwise duplicate removal and
// once-only joins leave where a line passes near a chip corner: a short piece there spans the
// overlap bands of two neighbouring chips, so neither neighbour covers it alone, and its cut
// ends take joins the long pieces needed. Two rules, both measured against a union of pieces
// (ends and every coverage sample within dedup_chamfer of it):
//   - a record lying on the other records of its class goes whole, the lowest-ranked record
//     (score to three decimals, then summed length, then where its free ends lie) tested first
//     against every record kept;
//   - a piece at a record's free cut end goes when that end lies on another record and the piece
//     on the other pieces of its class (records in the same order, each from the side of its
//     smaller free end); the end it leaves is then free to join again in a second round over the
//     same candidates, and the piece stays after all when nothing joins that end.
// The order is one of the records themselves, so the outcome does not depend on input order.
// Where neither rule applies, the chains are left exactly as they were.
#pragma once
#include <cstdint>
#include <vector>

#include "core/stitch/chains.h"
#include "core/stitch/dedup.h"

namespace tavrel::stitch {

struct Mend {
  bool changed = false;
  std::vector<size_t> keep;      // surviving fragments, ascending
  std::vector<int64_t> partner;  // partner table over the survivors, numbered in `keep` order
};

// `partner` and `chains` are those of the first pairing of `cands` over `frags`. Measures with
// the geometry core's own functions and calls nothing else.
Mend mend_chains(const std::vector<Frag>& frags, const std::vector<Candidate>& cands,
                 const std::vector<int64_t>& partner, const std::vector<Chain>& chains,
                 const DedupSettings& s);

}  // namespace tavrel::stitch

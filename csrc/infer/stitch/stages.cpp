#include "infer/stitch/stages.h"

#include <optional>

#include "core/stitch/chains.h"
#include "core/stitch/mend.h"
#include "host/interrupt.h"
#include "infer/stitch/inputs.h"
#include "infer/stitch/ops.h"
#include "infer/stitch/records.h"
#include "infer/stitch/results.h"

namespace tavrel::stitch_module {

namespace {

// Releases the GIL for the span of a core call when no host function can be called from it.
class MaybeReleased {
 public:
  // With any function replaced, release_ stays empty and the GIL is kept. Otherwise it comes back
  // when this object leaves scope, so no Python object may be touched while it lives.
  explicit MaybeReleased(const HostGeomOps& ops) {
    if (ops.may_release_gil()) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

py::list survivors(const FragmentSet& set, const std::vector<size_t>& keep) {
  py::list out;
  for (size_t k : keep) out.append(set.objects[k]);
  return out;
}

std::vector<size_t> run_dedup(const HostGeomOps& ops, const FragmentSet& set, py::handle params,
                              stitch::Search search) {
  if (set.frags.size() < 2) {
    // Nothing to compare, but a replaced length or box function is still asked about every
    // fragment: its caller may rely on its calls or its errors.
    for (const stitch::Frag& f : set.frags) {
      ops.arc_length(f.pts);
      ops.bbox(f.pts);
    }
    std::vector<size_t> all(set.frags.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = k;
    return all;
  }
  // Reading params needs the GIL, so the settings are taken before it may be released. With fewer
  // than two fragments they are not read at all.
  stitch::DedupSettings s = dedup_settings(params);
  MaybeReleased gil(ops);
  return stitch::dedup_keep(ops, set.frags, s, search);
}

std::vector<stitch::Candidate> run_joins(const HostGeomOps& ops, const FragmentSet& set, py::handle params,
                                         stitch::Search search) {
  size_t ends = 0;
  // Each cut end adds one. A single fragment cut at both ends reaches 2 and still goes on to the
  // search; the early return covers only sets that cannot hold a pair of cut ends.
  for (const stitch::Frag& f : set.frags) ends += f.cut[0] + f.cut[1];
  if (ends < 2) {
    for (const stitch::Frag& f : set.frags) ops.bbox(f.pts);  // a replaced bbox still sees every fragment
    return {};
  }
  stitch::JoinSettings s = join_settings(params);
  MaybeReleased gil(ops);
  return stitch::join_candidates(ops, set.frags, s, search);
}

py::list candidate_list(const std::vector<stitch::Candidate>& cands) {
  py::list out;
  for (const stitch::Candidate& c : cands) out.append(py::make_tuple(c.cost, c.i, c.end_i, c.j, c.end_j));
  return out;
}

// The pieces hold views, not coordinates, so set must outlive them.
std::vector<stitch::ChainPiece> pieces_of(const FragmentSet& set, const stitch::Chain& chain) {
  std::vector<stitch::ChainPiece> pieces;
  for (const stitch::ChainLink& link : chain) {
    const stitch::Frag& f = set.frags[static_cast<size_t>(link.index)];
    pieces.push_back({f.pts, f.score, link.reversed});
  }
  return pieces;
}

std::vector<stitch::Chain> chains_of(const std::vector<int64_t>& partner) {
  return stitch::walk_chains(partner.size() / 2, [&](stitch::End e) -> std::optional<stitch::End> {
    // Slot 2 * fragment + end holds the slot of the joined end, or a negative number for a free
    // one. Fragment 3, end 1 is slot 7; a 4 stored there means fragment 2, end 0.
    int64_t p = partner[static_cast<size_t>(2 * e.first + e.second)];
    if (p < 0) return std::nullopt;
    return stitch::End{p / 2, p % 2};
  });
}

}  // namespace

py::list dedup_fragments(py::handle frags, py::handle params, stitch::Search search) {
  host::SignalWatch watch;
  HostGeomOps ops;
  FragmentSet set = read_fragments(frags, kCategory | kScore, false);
  if (search == stitch::Search::kNearGrid) search = dedup_search(ops);
  return survivors(set, run_dedup(ops, set, params, search));
}

py::list join_candidates(py::handle frags, py::handle params, stitch::Search search) {
  host::SignalWatch watch;
  HostGeomOps ops;
  FragmentSet set = read_fragments(frags, kCategory | kCutEnds, false);
  if (search == stitch::Search::kNearGrid) search = join_search(ops);
  return candidate_list(run_joins(ops, set, params, search));
}

py::list stitch_fragments(py::handle fragments, py::object params, py::handle labelspace,
                          py::handle straighten_2pt) {
  if (params.is_none()) params = default_params();
  host::SignalWatch watch;
  HostGeomOps ops;
  FragmentSet set = read_fragments(fragments, kCategory | kScore | kCutEnds, true);
  py::list out;
  if (set.frags.empty()) return out;
  ResultSettings rs = result_settings(params, labelspace, straighten_2pt);
  if (!host::truth(params.attr("enabled"))) {
    for (size_t k = 0; k < set.frags.size(); ++k) {
      const stitch::Frag& f = set.frags[k];
      host::check_signals();
      out.append(make_result(ops, f.pts, set.category[k], set.score[k], f.cut[0], f.cut[1], rs));
    }
    return out;
  }
  FragmentSet kept = subset(set, run_dedup(ops, set, params, dedup_search(ops)));
  std::vector<stitch::Candidate> cands = run_joins(ops, kept, params, join_search(ops));
  std::vector<int64_t> partner;
  std::vector<stitch::Chain> chains;
  {
    MaybeReleased gil(ops);
    partner = stitch::pair_ends(kept.frags.size(), cands);
    chains = chains_of(partner);
  }
  if (chains.size() > 1) {
    stitch::DedupSettings s = dedup_settings(params);
    stitch::Mend mend;
    {
      py::gil_scoped_release release;  // the mend measures with the geometry core alone
      mend = stitch::mend_chains(kept.frags, cands, partner, chains, s);
      if (mend.changed) chains = chains_of(mend.partner);
    }
    if (mend.changed) kept = subset(kept, mend.keep);
  }
  // Each chain is merged and made a record before the next is merged, so replaced geometry and
  // the label space are called (and fail) in chain order.
  for (const stitch::Chain& chain : chains) {
    host::check_signals();
    stitch::Merged merged;
    {
      MaybeReleased gil(ops);
      merged = stitch::merge_chain(ops, pieces_of(kept, chain));
    }
    const stitch::ChainLink& first = chain.front();
    const stitch::ChainLink& last = chain.back();
    const stitch::Frag& ff = kept.frags[static_cast<size_t>(first.index)];
    const stitch::Frag& lf = kept.frags[static_cast<size_t>(last.index)];
    bool first_cut = ff.cut[first.reversed ? 1 : 0];
    bool last_cut = lf.cut[last.reversed ? 0 : 1];
    out.append(make_result(ops, geom::view(merged.xy), kept.category[static_cast<size_t>(first.index)],
                           py::float_(merged.score), first_cut, last_cut, rs));
  }
  return out;
}

}  // namespace tavrel::stitch_module

// What the stitching stages read of a fragment, and how a stage visits candidate pairs.
#pragma once
#include <cstdint>
#include <vector>

#include "core/stitch/ops.h"

namespace tavrel::stitch {

struct Frag {
  PolyView pts;     // at least two vertices, in path order
  int64_t cls = 0;  // fragments compare equal in category exactly when cls is equal
  double score = 0.0;
  bool cut[2] = {false, false};  // first vertex cut, last vertex cut
};

// How a stage finds the pairs it tests. Every way visits the pairs that can pass in the same
// order and gives the same result; they differ in how many hopeless pairs they look at.
enum class Search {
  kAllPairs,  // the plain definition: every pair, every test in its defined order
  kBoxGrid,   // a grid over boxes grown by the margin; the same calls in the same order
  kNearGrid,  // a grid around the end vertices plus exact distance bounds (native geometry only)
};

bool points_finite(PolyView p);

// Per fragment, in order: its class, its index, its points (what the stages' indexes are built from).
std::vector<int64_t> classes_of(const std::vector<Frag>& frags);
std::vector<uint32_t> all_ids(size_t n);
std::vector<PolyView> lines_of(const std::vector<Frag>& frags);

// The geometry a stage runs on: the near search may assume native geometry and takes the
// measuring kind, which answers the same with lengths kept between questions.
inline const GeomOps& ops_for(Search search, const GeomOps& given, const GeomOps& measuring) {
  return search == Search::kNearGrid ? measuring : given;
}

// A small allowance for rounding when a distance bound is compared with a sampled distance.
double rounding_slack(double limit, Point p);

}  // namespace tavrel::stitch

// Reading the caller's fragments and settings into the stitching core's terms.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/stitch/dedup.h"
#include "core/stitch/joins.h"
#include "infer/stitch/ops.h"

namespace tavrel::stitch_module {

enum FragmentField : unsigned { kCategory = 1, kScore = 2, kCutEnds = 4 };

struct FragmentSet {
  std::vector<py::object> objects;  // the caller's records, in order
  std::vector<py::object> category;
  std::vector<py::object> score;
  // Every fragment's points, copied one after the other: the stages then read neighbouring
  // fragments from neighbouring memory instead of from arrays scattered over the heap.
  std::shared_ptr<std::vector<double>> arena;
  std::vector<stitch::Frag> frags;  // their views point into `arena`
};

// The fragments of `list`, reading `points` and the fields in `what`. With `drop_short`, those
// with fewer than two vertices are left out; otherwise a fragment with no vertex is an error.
FragmentSet read_fragments(py::handle list, unsigned what, bool drop_short);
FragmentSet subset(const FragmentSet& all, const std::vector<size_t>& keep);

stitch::DedupSettings dedup_settings(py::handle params);
stitch::JoinSettings join_settings(py::handle params);

// The fastest search that gives the defined result with the geometry functions as they stand.
stitch::Search dedup_search(const HostGeomOps& ops);
stitch::Search join_search(const HostGeomOps& ops);

}  // namespace tavrel::stitch_module

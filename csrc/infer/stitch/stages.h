// The public stitching calls in the core's terms: the caller's fragments read once, then
// duplicate removal, joins, chain walks, the mend and the merge, and the host records built.
#pragma once
#include <pybind11/pybind11.h>

#include "core/stitch/dedup.h"

namespace tavrel::stitch_module {
namespace py = pybind11;

// The surviving fragments of `frags` (the caller's objects), in input order.
py::list dedup_fragments(py::handle frags, py::handle params, stitch::Search search);
// [(cost, i, end_i, j, end_j)] by cost ascending.
py::list join_candidates(py::handle frags, py::handle params, stitch::Search search);
// The stitched records; `params` None means StitchParams().
py::list stitch_fragments(py::handle fragments, py::object params, py::handle labelspace,
                          py::handle straighten_2pt);

}  // namespace tavrel::stitch_module

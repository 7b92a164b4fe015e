// What stitching keeps from its load: the geometry names it binds, each an attribute of the
// module read back at every call (so a caller who replaces one, `stitch.coverage = ...`, is
// honoured), and the attribute names of a fragment, interned so that reading them per fragment
// builds no text.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"

namespace tavrel::stitch_module {
namespace py = pybind11;

struct State {
  py::module_ module;
  host::LateBound as_points, dedupe, bbox, arc_length, cumulative_length, point_at_arclength,
      resample_dense, coverage, simplify, straighten, canonicalize;
  py::str points, category_id, score, cut_ends;

  void bind(py::module_ m);
};

// Filled once while the module loads, read-only afterwards; made once and never destroyed, since
// its references outlive the host's finalisation.
State& state();

}  // namespace tavrel::stitch_module

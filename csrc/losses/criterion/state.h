// What tavrel_morlan.losses.criterion keeps from its load: the names it binds, each an attribute
// of the module read back at every call (so a caller who replaces one is honoured), and the
// criterion class itself.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"

namespace tavrel::losses {
namespace py = pybind11;

struct State {
  py::module_ module;
  py::object criterion_class;
  host::LateBound deepcopy, torch_tensor, nn, defaults, labelspace;
  host::LateBound sigmoid_focal_loss, heatmap_loss, matcher_class, reverse_padded_points;
  host::LateBound edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask;

  void bind(py::module_ m);
  // m.<name> as it is now.
  py::object module_attr(const char* name) const;
};

// Filled once while the module loads, read-only afterwards; made once and never destroyed, since
// its references outlive the host's finalisation.
State& state();

}  // namespace tavrel::losses

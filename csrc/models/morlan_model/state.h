// The outside classes and functions tavrel_morlan.models.morlan_model binds when it is loaded.
// Each stays an attribute of the module and is read back at every call, so a caller who replaces
// one (a test double, a patched sub-network) is honoured.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"

namespace tavrel::morlan {
namespace py = pybind11;

struct State {
  host::LateBound normalizer, backbone, neck, position, coarse, decoder, class_head, heatmap_head,
      query_embed, dn_generator, dn_mask;

  void bind(py::module_ m);
};

// Filled once while the module loads, read-only afterwards; made once and never destroyed, since
// its references outlive the host's finalisation.
State& state();

}  // namespace tavrel::morlan

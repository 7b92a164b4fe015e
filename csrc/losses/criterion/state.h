// The names tavrel_morlan.losses.criterion binds when it is loaded. Each stays an attribute of
// the module and is read back at every call, so a caller who replaces one is honoured.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"

namespace tavrel::losses {
namespace py = pybind11;

struct CriterionNames {
  PyObject* module = nullptr;           // borrowed: the module outlives its functions
  PyObject* criterion_class = nullptr;  // strong reference, deliberately never released
  host::LateBound deepcopy, torch_tensor, nn, defaults, labelspace;
  host::LateBound sigmoid_focal_loss, heatmap_loss, matcher_class, reverse_padded_points;
  host::LateBound edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask;

  void bind(py::module_ m);
  py::object module_attr(const char* name) const;
};

// Filled once while the module loads, read-only afterwards.
CriterionNames& names();

// resolve_loss_cfg; construction, weight table and lookups (criterion_config.cpp).
void define_resolve(py::module_ m);
void define_config_methods(py::object cls);
// Per-layer losses, denoising losses and forward (criterion_layers.cpp).
void define_layer_methods(py::object cls);

// The message both the matched and the denoising supervision raise for a real target instance
// whose category id cannot name a class channel.
std::string label_range_message(int64_t label, int64_t image, int64_t slot, int64_t num_classes);

}  // namespace tavrel::losses

// Optimizer parameter groups of a model: kind by dotted name (backbone, offsets, main) crossed
// with weight decay or none, every trainable parameter exactly once.
#pragma once
#include <pybind11/pybind11.h>

#include "host/arg_types.h"

namespace tavrel::morlan {
namespace py = pybind11;

py::list param_groups(py::object model, host::FloatArg lr, host::FloatArg lr_backbone_mult,
                      host::FloatArg lr_offsets_mult, host::FloatArg weight_decay);

}  // namespace tavrel::morlan

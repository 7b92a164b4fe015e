// Optimizer parameter groups of a model: kind by dotted name (backbone, offsets, main) crossed
// with weight decay or none, every trainable parameter exactly once.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::morlan {
namespace py = pybind11;

py::list param_groups(py::object model, py::object lr, py::object lr_backbone_mult,
                      py::object lr_offsets_mult, py::object weight_decay);

}  // namespace tavrel::morlan

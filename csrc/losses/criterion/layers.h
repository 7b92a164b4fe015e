// MorlanCriterion's per-layer work and forward (layers.cpp, the module's one torch unit).
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::losses {
namespace py = pybind11;

void define_layer_methods(py::object cls);

}  // namespace tavrel::losses

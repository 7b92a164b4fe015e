// MorlanModel's construction, forward pass and size queries (network.cpp, the module's one
// torch unit).
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::morlan {
namespace py = pybind11;

void define_network_methods(py::object cls);
// The module-level native kernels (the decoder's sampling).
void define_sampling(py::module_ m);

}  // namespace tavrel::morlan

// MorlanCriterion's configuration (config.cpp): resolve_loss_cfg, the constructor and the
// loss-weight table.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::losses {
namespace py = pybind11;

void define_resolve(py::module_ m);
void define_config_methods(py::object cls);

}  // namespace tavrel::losses

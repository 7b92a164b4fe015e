// The private helpers of the stitching module, bound one by one.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::stitch_module {
namespace py = pybind11;

void define_helpers(py::module_ m);

}  // namespace tavrel::stitch_module

// The record classes of stitching: `Fragment` and `StitchParams`, real dataclasses.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::stitch_module {
namespace py = pybind11;

void define_fragment(py::module_ m);
void define_stitch_params(py::module_ m);

// StitchParams() of the module, for callers that pass None.
py::object default_params();

}  // namespace tavrel::stitch_module

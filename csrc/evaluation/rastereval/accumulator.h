// PixelPRF: options, the counts table and the per-image accumulation.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::evaluation::rastereval {
namespace py = pybind11;

constexpr int kAll = 0;  // the class-agnostic bucket

py::object define_accumulator(py::module_ m);  // PixelPRF without its annotated methods

}  // namespace tavrel::evaluation::rastereval

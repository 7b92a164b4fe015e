// The evaluation records PredLine and GTLine, their converters and the threshold text.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;

void define_records(py::module_ m);  // RECALL_GRID .. format_threshold, in load order

// The bodies of the module's as_pred, as_gt and format_threshold.
py::object as_pred(py::handle x);
py::object as_gt(py::handle x);
std::string format_threshold(py::handle t);

}  // namespace tavrel::evaluation::polyeval

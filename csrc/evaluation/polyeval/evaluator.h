// PolyevalEvaluator: configuration, accumulated state, matching and the summary.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;

void define_evaluator(py::module_ m);
// summarize and stats, the evaluator's read-only methods (summary.cpp).
void define_summary(py::object cls);

}  // namespace tavrel::evaluation::polyeval

// Host operators with the host's errors raised as C++ exceptions.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace tavrel::host {
namespace py = pybind11;

// a <op> b as the host compares in containers (identity counts as equal for Py_EQ).
bool compare(py::handle a, py::handle b, int op = Py_EQ);
bool compare(py::handle a, long long b, int op);
bool contains(py::handle container, py::handle key);  // key in container
size_t length(py::handle v);                          // len(v)

}  // namespace tavrel::host

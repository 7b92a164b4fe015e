// Host comparisons and lengths with the host's errors raised as C++ exceptions.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::evaluation {
namespace py = pybind11;

// a <op> b as the host compares (identity counts as equal for Py_EQ, as in containers).
inline bool compare(py::handle a, py::handle b, int op = Py_EQ) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline size_t length(py::handle v) {
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

}  // namespace tavrel::evaluation

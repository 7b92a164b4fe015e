// Reading an annotation's vertices as the host would: rows of exactly two numbers, an (N, 2)
// float64 array read in place and any other row source unpacked row by row (`x, y = row`, with
// the host's unpack errors), each coordinate converted with float().
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "host/convert.h"

namespace tavrel::hostjson {
namespace py = pybind11;

// f(x, y) for every vertex of `points`.
template <typename F>
void for_each_vertex(py::handle points, F&& f) {
  if (py::isinstance<py::array>(points)) {
    py::array a = py::reinterpret_borrow<py::array>(points);
    if (a.ndim() == 2 && a.shape(1) == 2 && a.dtype().is(py::dtype::of<double>())) {
      const char* base = static_cast<const char*>(a.data());
      py::ssize_t s0 = a.strides(0), s1 = a.strides(1);
      for (py::ssize_t i = 0; i < a.shape(0); ++i)
        f(*reinterpret_cast<const double*>(base + i * s0), *reinterpret_cast<const double*>(base + i * s0 + s1));
      return;
    }
  }
  for (py::handle row : points) {
    std::vector<py::object> xy = host::unpack(row, 2);
    f(host::to_double(xy[0]), host::to_double(xy[1]));
  }
}

}  // namespace tavrel::hostjson

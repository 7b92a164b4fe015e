// Caller values as C-contiguous NumPy arrays of one dtype, converted the way np.asarray does
// (so a value NumPy refuses raises NumPy's own error); an array already in that form is used
// without a copy.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tavrel::host {
namespace py = pybind11;

template <typename T>
py::array_t<T, py::array::c_style> as_contiguous(py::handle v, const char* dtype) {
  using A = py::array_t<T, py::array::c_style>;
  if (py::isinstance<A>(v)) return py::reinterpret_borrow<A>(v);
  py::module_ np = py::module_::import("numpy");
  py::object a = np.attr("ascontiguousarray")(v, py::arg("dtype") = np.attr(dtype));
  return py::reinterpret_borrow<A>(a);
}

inline py::array_t<double, py::array::c_style> as_f64(py::handle v) { return as_contiguous<double>(v, "float64"); }
inline py::array_t<bool, py::array::c_style> as_bool(py::handle v) { return as_contiguous<bool>(v, "bool_"); }

}  // namespace tavrel::host

// Reading an annotation's vertices as the host would: rows of exactly two numbers (an (N, 2)
// float64 array read in place, any other row source unpacked row by row with the host's unpack
// errors), and rounding with the host's round(). Shared by the document and the shapes writer.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/json/numbers.h"
#include "host/convert.h"
#include "host/errors.h"

namespace tavrel::pyjson {
namespace py = pybind11;

// The host's OverflowError of round() (a writer's `rounded` that returned false).
inline void check_rounded(bool ok) {
  if (ok) return;
  PyErr_SetString(PyExc_OverflowError, "rounded value too large to represent");
  throw py::error_already_set();
}

// round(v, ndigits) for a float, with the host's OverflowError.
inline double round_float(double v, int64_t ndigits) {
  double out;
  check_rounded(json::round_decimal(v, ndigits, &out));
  return out;
}

// An `ndigits` argument taken as the host's round takes it (__index__), on first use only.
class Ndigits {
 public:
  explicit Ndigits(py::handle v) : v_(v) {}
  int64_t get() {
    if (!have_) {
      Py_ssize_t k = PyNumber_AsSsize_t(v_.ptr(), nullptr);
      if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
      k_ = k;
      have_ = true;
    }
    return k_;
  }

 private:
  py::handle v_;
  bool have_ = false;
  int64_t k_ = 0;
};

// f(x, y) for every vertex, each coordinate converted with float().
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
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(points.ptr()));
  if (!it) throw py::error_already_set();
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object row = py::reinterpret_steal<py::object>(raw);
    if (!PySequence_Check(row.ptr()) && !PyIter_Check(row.ptr()) && !Py_TYPE(row.ptr())->tp_iter)
      host::raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(row.ptr())->tp_name + " object");
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "cannot unpack non-iterable object"));
    if (!seq) throw py::error_already_set();
    Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
    if (len > 2) host::raise_value_error("too many values to unpack (expected 2)");
    if (len < 2) host::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(len) + ")");
    f(host::to_double(PySequence_Fast_GET_ITEM(seq.ptr(), 0)), host::to_double(PySequence_Fast_GET_ITEM(seq.ptr(), 1)));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace tavrel::pyjson

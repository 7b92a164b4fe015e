// Rounding as the host's round(v, ndigits) rounds a float: its OverflowError, and its `ndigits`
// taken through __index__.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/json/numbers.h"

namespace tavrel::hostjson {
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

}  // namespace tavrel::hostjson

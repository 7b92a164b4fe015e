/*
 * The host calls used here report failure as a negative result with the exception already set, and
 * that is rethrown as py::error_already_set.
 */
#include "host/ops.h"

namespace tavrel::host {

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The temporary int lives until the inner compare has returned.
bool compare(py::handle a, long long b, int op) { return compare(a, py::int_(b), op); }

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

size_t length(py::handle v) {
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

}  // namespace tavrel::host

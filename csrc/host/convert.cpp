#include "host/convert.h"

namespace tavrel::host {

py::int_ to_pyint(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

int64_t to_int64(py::handle v) {
  py::int_ i = to_pyint(v);
  long long out = PyLong_AsLongLong(i.ptr());
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(out);
}

py::float_ to_pyfloat(py::handle v) {
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(r);
}

double to_double(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return PyFloat_AS_DOUBLE(to_pyfloat(v).ptr());
}

std::string to_str(py::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (!c) {
    Py_DECREF(s);
    throw py::error_already_set();
  }
  std::string out(c, static_cast<size_t>(n));
  Py_DECREF(s);
  return out;
}

bool truth(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace tavrel::host

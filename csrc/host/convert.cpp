#include "host/convert.h"

#include "host/errors.h"

namespace tavrel::host {

py::int_ to_pyint(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

int64_t to_int64(py::handle v) {
  py::int_ i = to_pyint(v);
  long long out = PyLong_AsLongLong(i.ptr());
  // -1 is both a valid value and the error marker, so only a pending error tells them apart.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(out);
}

py::float_ to_pyfloat(py::handle v) {
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(r);
}

double to_double(py::handle v) {
  // An exact float is read in place; a subclass takes the slower path so that its own __float__ is
  // honoured.
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return PyFloat_AS_DOUBLE(to_pyfloat(v).ptr());
}

std::string to_str(py::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to s, so it is copied before s is released. Text with a lone
  // surrogate cannot be encoded and raises here.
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

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) raise_object(PyExc_ZeroDivisionError, py::str("integer division or modulo by zero"));
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
  // lowered by one: -7 / 2 gives -3 and becomes -4, while -6 / 2 stays -3.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

py::list to_list(py::handle v) {
  PyObject* r = PySequence_List(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(r);
}

py::tuple to_tuple(py::handle v) {
  PyObject* r = PySequence_Tuple(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(r);
}

std::optional<py::int_> index_if_integer(py::handle v) {
  // A float or a str of digits has no __index__ and gives nullopt, although to_pyint accepts both.
  if (!PyIndex_Check(v.ptr())) return std::nullopt;
  PyObject* r = PyNumber_Index(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

std::vector<py::object> unpack(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    // Only a type with neither iteration nor sequence support gets the reworded message; a
    // TypeError raised inside a type's own __iter__ passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      raise_type_error(std::string("cannot unpack non-iterable ") + type->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  // One item beyond n proves there are too many, so even an endless iterator stops: for n = 2 at
  // most three items are read.
  while (out.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (out.size() < n)
    raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                      std::to_string(out.size()) + ")");
  if (out.size() > n) raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  PyObject* v = value.ptr();
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 1))};
  std::vector<py::object> both = unpack(value, 2);
  return {std::move(both[0]), std::move(both[1])};
}

}  // namespace tavrel::host

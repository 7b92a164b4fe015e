/*
 * Looks up attributes and items through the C API and splits failures in two: the exception that
 * means absent is cleared and becomes nullopt, while any other is rethrown. Dict reads that go
 * straight to the table need no exception to report a missing key.
 */
#include "host/attrs.h"

namespace tavrel::host {

std::optional<py::object> attr_if_present(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return std::nullopt;
  }
  throw py::error_already_set();
}

namespace {

// The dict's own table, without __missing__.
std::optional<py::object> dict_entry(py::handle dict, py::handle key) {
  PyObject* r = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  // PyDict_GetItemWithError returns a borrowed reference, so a new one is taken here, whereas the
  // other lookups steal the reference they own.
  if (r) return py::reinterpret_borrow<py::object>(r);
  // Null with an error set means that hashing or comparing the key failed, not that it is absent.
  if (PyErr_Occurred()) throw py::error_already_set();
  return std::nullopt;
}

}  // namespace

std::optional<py::object> item_if_present(py::handle mapping, py::handle key) {
  // Exact dicts only, because a subclass may define __getitem__ or __missing__. For a
  // defaultdict(list) without the key, this function returns a new list and get_if_present returns
  // nullopt.
  if (PyDict_CheckExact(mapping.ptr())) return dict_entry(mapping, key);
  PyObject* r = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    return std::nullopt;
  }
  throw py::error_already_set();
}

std::optional<py::object> get_if_present(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) return dict_entry(mapping, key);
  return item_if_present(mapping, key);
}

py::object item(py::handle mapping, const char* key) {
  PyObject* r = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::str interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace tavrel::host

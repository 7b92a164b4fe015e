/*
 * Turns host values, floats, shapes and lists of strings into the text the host itself would
 * print. Numbers go through CPython's own formatter, and list items are quoted by the host's repr.
 * When a host call fails, its pending exception carries on as py::error_already_set.
 */
#include "host/text.h"

#include <algorithm>
#include <memory>

namespace tavrel::host {

std::string repr(py::handle v) {
  PyObject* s = PyObject_Repr(v.ptr());
  if (!s) throw py::error_already_set();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = c ? std::string(c, static_cast<size_t>(n)) : std::string();
  // The characters at c belong to s, so they are copied into out before this release. A failed
  // UTF-8 conversion is thrown only afterwards, so s does not leak.
  Py_DECREF(s);
  if (!c) throw py::error_already_set();
  return out;
}

namespace {
// Takes ownership of a PyMem buffer; null means the host has already set an exception.
std::string owned(char* s) {
  if (!s) throw py::error_already_set();
  std::string out(s);
  PyMem_Free(s);
  return out;
}
}  // namespace

std::string float_repr(double v) {
  return owned(PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
}

std::string general_format(double v, int precision) {
  return owned(PyOS_double_to_string(v, 'g', precision, 0, nullptr));
}

std::string shape_tuple(const std::vector<int64_t>& dims) {
  std::string out = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  if (dims.size() == 1) out += ",";
  out += ")";
  return out;
}

std::string str_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += tavrel::host::repr(py::str(items[i]));
  }
  out += "]";
  return out;
}

std::string sorted_str_list_repr(std::vector<std::string> items) {
  // The host sorts str by code point; UTF-8 byte order is the same order.
  std::stable_sort(items.begin(), items.end());
  return str_list_repr(items);
}

}  // namespace tavrel::host

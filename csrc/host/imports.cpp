/*
 * Imports names from host modules and remembers, for a bound name, whether its object is a
 * package's own native function. A module lists such functions in its `_NATIVE` dict through
 * mark_native; bind consults that dict once, and LateBound::native later compares the attribute's
 * current value with the remembered object by identity. LateChoice keeps those answers for one
 * call. The listing must come before the bind that looks for it, or the name stays non-native.
 */
#include "host/imports.h"

#include "host/errors.h"

namespace tavrel::host {

py::object import_module(const char* module) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object import_name(const char* module, const char* name) {
  py::object m = import_module(module);
  PyObject* r = PyObject_GetAttrString(m.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  // Only a missing attribute becomes an ImportError; any other error from the attribute lookup
  // passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  raise_import_error(std::string("cannot import name '") + name + "' from '" + module + "'");
}

bool is_native(py::handle module, const char* name, py::handle obj) {
  PyObject* table = PyObject_GetAttrString(module.ptr(), "_NATIVE");
  if (!table) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  // The item is a borrowed reference, so it is compared before the table is released; a `_NATIVE`
  // that is not a dict lists nothing.
  PyObject* f = PyDict_Check(table) ? PyDict_GetItemString(table, name) : nullptr;
  bool same = f && f == obj.ptr();
  Py_DECREF(table);
  return same;
}

void mark_native(py::module_ m, const char* name) {
  if (!py::hasattr(m, "_NATIVE")) m.attr("_NATIVE") = py::dict();
  m.attr("_NATIVE")[name] = m.attr(name);
}

void LateBound::bind(py::module_ target, const char* source, const char* name, const char* as_name) {
  py::object obj = import_name(source, name);
  as_name_ = as_name ? as_name : name;
  target.attr(as_name_.c_str()) = obj;
  target_ = target.ptr();
  // Looked up under the source module's name, not `as_name`, and before obj is moved away.
  original_native_ = is_native(import_module(source), name, obj);
  original_ = std::move(obj);
}

void LateBound::capture(py::module_ m, const char* name) {
  as_name_ = name;
  target_ = m.ptr();
  original_ = m.attr(name);
  original_native_ = true;
}

bool method_is_own(py::handle self, py::handle cls, const char* name) {
  PyObject* mine = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), name);
  if (!mine) throw py::error_already_set();
  PyObject* base = PyObject_GetAttrString(cls.ptr(), name);
  if (!base) {
    Py_DECREF(mine);
    throw py::error_already_set();
  }
  // An inherited method is found as the same object through both types, while an override is a
  // different one.
  bool same = mine == base;
  Py_DECREF(mine);
  Py_DECREF(base);
  return same;
}

py::object LateBound::get() const {
  PyObject* r = PyObject_GetAttrString(target_, as_name_.c_str());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool LateBound::native() const {
  if (!original_native_) return false;
  PyObject* r = PyObject_GetAttrString(target_, as_name_.c_str());
  if (!r) {
    // Only a deleted name is absent; any other error of the module's attribute lookup is the
    // caller's to see.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  bool same = r == original_.ptr();
  Py_DECREF(r);
  return same;
}

bool LateChoice::native() const {
  if (!decided_) {
    native_ = name_->native();
    decided_ = true;
  }
  return native_;
}

py::object LateChoice::get() const {
  // An empty handle means not read yet, so a value of None is kept too.
  if (!value_) value_ = name_->get();
  return value_;
}

}  // namespace tavrel::host

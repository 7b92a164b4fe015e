// A module's own function as its callers see it: the module attribute, read at call time, so a
// caller who replaces `module.name` is honoured. While the attribute is still the function the
// module defined, the C++ body is called directly instead.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::evaluation {
namespace py = pybind11;

class OwnName {
 public:
  // Records m.<name> as the original; call right after defining it.
  void capture(py::module_ m, const char* name) {
    module_ = m.ptr();
    name_ = py::str(name).release().ptr();  // kept for the module's lifetime
    original_ = py::object(m.attr(name)).release().ptr();
  }
  py::object get() const {
    PyObject* r = PyObject_GetAttr(module_, name_);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  bool native() const {
    PyObject* r = PyObject_GetAttr(module_, name_);
    if (!r) {
      PyErr_Clear();
      return false;
    }
    bool same = r == original_;
    Py_DECREF(r);
    return same;
  }

 private:
  PyObject* module_ = nullptr;  // borrowed: the module outlives its functions
  PyObject* name_ = nullptr;
  PyObject* original_ = nullptr;
};

// True while `type(self).<name>` is still the class's own C++ method (no subclass override).
inline bool method_is_own(py::handle self, py::handle cls, const char* name) {
  PyObject* mine = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), name);
  if (!mine) throw py::error_already_set();
  PyObject* base = PyObject_GetAttrString(cls.ptr(), name);
  if (!base) {
    Py_DECREF(mine);
    throw py::error_already_set();
  }
  bool same = mine == base;
  Py_DECREF(mine);
  Py_DECREF(base);
  return same;
}

}  // namespace tavrel::evaluation

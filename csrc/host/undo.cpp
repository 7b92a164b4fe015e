#include "host/undo.h"

namespace tavrel::host {

void UndoLog::keep_item(py::handle container, py::handle key) {
  PyObject* c = container.ptr();
  if (PyDict_CheckExact(c)) {
    PyObject* v = PyDict_GetItemWithError(c, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    entries_.push_back({Kind::item, py::reinterpret_borrow<py::object>(container),
                        py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(v)});
  } else if (PyList_CheckExact(c) && PyLong_Check(key.ptr())) {
    Py_ssize_t i = PyLong_AsSsize_t(key.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i += PyList_GET_SIZE(c);
    if (i < 0 || i >= PyList_GET_SIZE(c)) return;  // the change itself will raise
    entries_.push_back({Kind::item, py::reinterpret_borrow<py::object>(container), py::int_(i),
                        py::reinterpret_borrow<py::object>(PyList_GET_ITEM(c, i))});
  }
}

void UndoLog::keep_length(py::handle list) {
  if (!PyList_CheckExact(list.ptr())) return;
  entries_.push_back({Kind::length, py::reinterpret_borrow<py::object>(list), py::object(), py::object(),
                      PyList_GET_SIZE(list.ptr())});
}

void UndoLog::keep_attr(py::handle obj, const char* name) {
  py::str key(name);
  PyObject* v = PyObject_GetAttr(obj.ptr(), key.ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  entries_.push_back({Kind::attr, py::reinterpret_borrow<py::object>(obj), key, py::reinterpret_steal<py::object>(v)});
}

void UndoLog::undo() noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    PyObject* t = e->target.ptr();
    int failed = 0;
    switch (e->kind) {
      case Kind::length:
        if (PyList_GET_SIZE(t) > e->length) failed = PyList_SetSlice(t, e->length, PY_SSIZE_T_MAX, nullptr);
        break;
      case Kind::item:
        if (PyDict_CheckExact(t)) {
          if (e->value) failed = PyDict_SetItem(t, e->key.ptr(), e->value.ptr());
          else if (PyDict_Contains(t, e->key.ptr()) == 1) failed = PyDict_DelItem(t, e->key.ptr());
        } else {
          Py_ssize_t i = PyLong_AsSsize_t(e->key.ptr());
          if (i < PyList_GET_SIZE(t)) failed = PyList_SetItem(t, i, e->value.inc_ref().ptr());
        }
        break;
      case Kind::attr:
        failed = e->value ? PyObject_SetAttr(t, e->key.ptr(), e->value.ptr()) : PyObject_DelAttr(t, e->key.ptr());
        break;
    }
    if (failed || PyErr_Occurred()) PyErr_Clear();
  }
  entries_.clear();
  PyErr_Restore(type, value, trace);
}

}  // namespace tavrel::host

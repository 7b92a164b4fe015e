/*
 * Walks the class's MRO in order and returns the first dictionary entry found for the name, as an
 * owned reference, so an override in a subclass hides the entry of its base.
 */
#include "host/type_lookup.h"

namespace tavrel::host {

py::object class_member(py::handle type, py::handle name) {
  if (!PyType_Check(type.ptr())) return py::object();
  PyObject* mro = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_mro;
  if (!mro) return py::object();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // PyType_GetDict returns a new reference, hence the steal here and the borrow of tp_dict
    // below.
    py::object dict = py::reinterpret_steal<py::object>(PyType_GetDict(base));
#else
    py::object dict = py::reinterpret_borrow<py::object>(base->tp_dict);
#endif
    if (!dict) continue;
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    // Null means either a missing key or a failed lookup; only the pending exception tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::object();
}

}  // namespace tavrel::host

#include "data/morlan_lines/state.h"

#include "host/attrs.h"

namespace tavrel::lines {

State& state() {
  static State* s = new State();  // filled once at module load, never torn down
  return *s;
}

void init_names(Names& n) {
  auto i = [](const char* s) { return PyUnicode_InternFromString(s); };
  n.id = i("id"); n.file_name = i("file_name"); n.width = i("width"); n.height = i("height");
  n.source = i("source"); n.group = i("group"); n.parent = i("parent"); n.geo = i("geo");
  n.extra = i("extra"); n.image_id = i("image_id"); n.category_id = i("category_id");
  n.points = i("points"); n.iscrowd = i("iscrowd"); n.occluded = i("occluded");
  n.attributes = i("attributes"); n.parent_annotation_id = i("parent_annotation_id");
  n.cut_ends = i("cut_ends"); n.score = i("score"); n.categories = i("categories");
  n.images = i("images"); n.annotations = i("annotations"); n.info = i("info"); n.name = i("name");
  n.n_points = i("n_points"); n.format = i("format"); n.version = i("version");
  n.labelspace = i("labelspace"); n.generator = i("generator"); n.to_dict = i("to_dict");
  n.from_dict = i("from_dict"); n.category_name = i("category_name");
}

py::object module_attr(const char* name) { return state().module.attr(name); }

bool uses_own(PyObject* type, PyObject* attr, PyObject* own) {
  if (!PyType_Check(type)) return false;
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), attr) == own;
}

py::object get(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

py::object need(py::handle d, PyObject* key) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* r = PyDict_GetItemWithError(d.ptr(), key);
    if (r) return py::reinterpret_borrow<py::object>(r);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* e = PyObject_CallOneArg(PyExc_KeyError, key);
    if (e) {
      PyErr_SetObject(PyExc_KeyError, e);
      Py_DECREF(e);
    }
    throw py::error_already_set();
  }
  PyObject* r = PyObject_GetItem(d.ptr(), key);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object maybe(py::handle d, PyObject* key) {
  auto r = host::item_if_present(d, key);
  return r ? *r : py::object();
}

}  // namespace tavrel::lines

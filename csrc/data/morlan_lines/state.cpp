#include "data/morlan_lines/state.h"

#include "host/attrs.h"
#include "host/errors.h"

namespace tavrel::lines {

State& state() {
  // A destructor at process exit could release Python objects after the interpreter has shut down,
  // hence the plain pointer.
  static State* s = new State();  // filled once at module load, never torn down
  return *s;
}

void init_names(State& s) {
  // Interned keys usually match by address, which spares dictionary lookups a text comparison.
  auto i = [](const char* text) {
    PyObject* r = PyUnicode_InternFromString(text);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
  Names& n = s.n;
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
  // Record code uses these positions as bare numbers, such as 8 for extra here and 3 for points
  // below, so the order must not change alone.
  const py::object image[kImageFieldCount] = {n.id, n.file_name, n.width, n.height, n.source,
                                              n.group, n.parent, n.geo, n.extra};
  const py::object ann[kAnnFieldCount] = {n.id, n.image_id, n.category_id, n.points, n.iscrowd,
                                          n.occluded, n.attributes, n.parent_annotation_id, n.cut_ends, n.score};
  for (int k = 0; k < kImageFieldCount; ++k) s.image_fields[k] = image[k];
  for (int k = 0; k < kAnnFieldCount; ++k) s.ann_fields[k] = ann[k];
}

py::object module_attr(const char* name) { return state().module.attr(name); }

py::object get(py::handle obj, py::handle name) { return py::getattr(obj, name); }
void set(py::handle obj, py::handle name, py::handle value) { py::setattr(obj, name, value); }

// Only exact dicts take the direct lookup; a subclass goes through [], so its __missing__ still
// runs.
py::object need(py::handle d, py::handle key) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (r) return py::reinterpret_borrow<py::object>(r);
    if (PyErr_Occurred()) throw py::error_already_set();
    host::raise_key_error(key);
  }
  return py::reinterpret_borrow<py::object>(d)[key];
}

// Callers test the result for a null handle, which is not the same as a Python None.
py::object maybe(py::handle d, py::handle key) {
  auto r = host::item_if_present(d, key);
  return r ? *r : py::object();
}

bool hashable(py::handle v) {
  if (PyObject_Hash(v.ptr()) != -1) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// The items are shared with the source, and a value that cannot be iterated raises TypeError.
py::list new_list(py::handle iterable) {
  PyObject* l = PySequence_List(iterable.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

}  // namespace tavrel::lines

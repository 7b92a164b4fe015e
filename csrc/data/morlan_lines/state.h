// What the annotation-document module binds at load and keeps for its fast paths: the bound
// outside names (read back at call time, so replacing them is honoured), the package's own
// record classes and methods (a record whose class still uses them is handled in C++), and
// interned attribute names.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"

namespace tavrel::lines {
namespace py = pybind11;

// The format tag and version written by MorlanDoc.new; only the tag is checked by load.
inline constexpr char kFormat[] = "morlan-lines";
inline constexpr char kFormatVersion[] = "1.0";

struct Names {
  PyObject *id, *file_name, *width, *height, *source, *group, *parent, *geo, *extra;
  PyObject *image_id, *category_id, *points, *iscrowd, *occluded, *attributes,
      *parent_annotation_id, *cut_ends, *score;
  PyObject *categories, *images, *annotations, *info, *name, *n_points, *format, *version,
      *labelspace, *generator, *to_dict, *from_dict, *category_name;
};

struct State {
  py::module_ module;
  host::LateBound as_points, dedupe, version;
  // The package's own classes and the C++ functions they were given (for "not overridden").
  PyObject *image_cls = nullptr, *ann_cls = nullptr;
  PyObject *image_to_dict = nullptr, *ann_to_dict = nullptr, *doc_to_dict = nullptr;
  PyObject *image_from_dict = nullptr, *ann_from_dict = nullptr, *doc_category_name = nullptr;
  // The host's json module and its load, as bound at load (for "not replaced").
  PyObject *json_module = nullptr, *json_load = nullptr;
  Names n{};
};

State& state();
void init_names(Names& n);

// The module attribute `name` (MorlanImage, MorlanAnnotation, MorlanDoc) as it is now.
py::object module_attr(const char* name);
// True when `type` resolves `attr` to `own` (the package's function, not an override).
bool uses_own(PyObject* type, PyObject* attr, PyObject* own);

// Attribute read and write with the host's errors.
py::object get(py::handle obj, PyObject* name);
void set(py::handle obj, PyObject* name, py::handle value);
// d[key] (KeyError naming the key) and d.get(key) for dicts and other mappings.
py::object need(py::handle d, PyObject* key);
py::object maybe(py::handle d, PyObject* key);  // null handle when absent

}  // namespace tavrel::lines

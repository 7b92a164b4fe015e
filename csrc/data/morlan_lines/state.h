// What the annotation-document module binds at load and keeps for its fast paths: the bound
// outside names (read back at call time, so replacing them is honoured), the package's own
// record classes and the class entries of the C++ methods they were given (a record whose class
// still uses them is handled in C++), and interned attribute names. Made once, never destroyed.
#pragma once
#include <pybind11/pybind11.h>

#include "host/imports.h"
#include "host/interrupt.h"
#include "hostjson/text_join.h"

namespace tavrel::lines {
namespace py = pybind11;
using hostjson::Piece;
using hostjson::raise_joined;
using hostjson::str_join;

// The format tag and version written by MorlanDoc.new; only the tag is checked by load.
inline constexpr char kFormat[] = "morlan-lines";
inline constexpr char kFormatVersion[] = "1.0";

inline constexpr int kImageFieldCount = 9;
inline constexpr int kAnnFieldCount = 10;

// Interned attribute and key names.
struct Names {
  py::object id, file_name, width, height, source, group, parent, geo, extra;
  py::object image_id, category_id, points, iscrowd, occluded, attributes, parent_annotation_id, cut_ends, score;
  py::object categories, images, annotations, info, name, n_points, format, version, labelspace, generator,
      to_dict, from_dict, category_name;
};

struct State {
  py::module_ module;
  host::LateBound as_points, dedupe, version;
  // The package's own classes and the class entries of the C++ functions they were given.
  py::object image_cls, ann_cls;
  py::object image_to_dict, ann_to_dict, doc_to_dict, image_from_dict, ann_from_dict, doc_category_name;
  // The host's json module and its load, as bound at load (for "not replaced").
  py::object json_module, json_load;
  Names n;
  // The records' field names, in field order.
  py::object image_fields[kImageFieldCount], ann_fields[kAnnFieldCount];
};

State& state();
// Interns the names and lays out the field tables.
void init_names(State& s);

// The module attribute `name` (MorlanImage, MorlanAnnotation, MorlanDoc, Path, json) as it is now.
py::object module_attr(const char* name);

// Attribute read and write with the host's errors.
py::object get(py::handle obj, py::handle name);
void set(py::handle obj, py::handle name, py::handle value);
// d[key] (KeyError naming the key) and d.get(key) for dicts and other mappings.
py::object need(py::handle d, py::handle key);
py::object maybe(py::handle d, py::handle key);  // null handle when absent
// f(item) for every item of an iterable, each held while f runs. Pending signals are answered
// between items, so a walk over a large document stops at Ctrl-C.
template <typename F>
void each(py::handle iterable, F&& f) {
  for (py::handle item : iterable) {
    host::check_signals();
    f(py::reinterpret_borrow<py::object>(item));
  }
}
// hash(v) succeeds (a TypeError says it cannot be a key; other errors raise).
bool hashable(py::handle v);
// list(iterable): always a new list.
py::list new_list(py::handle iterable);

}  // namespace tavrel::lines

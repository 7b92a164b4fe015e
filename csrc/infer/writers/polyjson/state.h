// What the writer module binds at load and keeps for its fast paths. Made once, never destroyed.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::polyjson {
namespace py = pybind11;

struct State {
  py::object module;             // the writer module, whose bound names are read at call time
  py::object path;               // pathlib.Path, as bound at load
  py::object image_path;         // the module's own _image_path
  py::object own_category_name;  // MorlanDoc.category_name as the package defines it (the function)
  // Attribute names read per image and per annotation, interned once.
  py::str id, file_name, height, width, category_id, score, points;
};

State& state();
// The module attribute `name` (Path, os, _image_path) as it is now.
py::object module_attr(const char* name);

}  // namespace tavrel::polyjson

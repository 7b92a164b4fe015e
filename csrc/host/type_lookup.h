// Looking a name up on a class the way the interpreter resolves it, without binding: for telling
// whether a class still uses the package's own method or a subclass overrides it.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::host {
namespace py = pybind11;

// The entry the first class in type.__mro__ defining `name` holds for it (the method wrapper,
// classmethod or function object itself, never bound to anything), or a null object when no
// class defines it or `type` is not a class. Reads the class dictionaries only, so neither the
// metaclass nor a descriptor runs.
py::object class_member(py::handle type, py::handle name);

}  // namespace tavrel::host

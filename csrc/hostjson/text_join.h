// Messages built from host values as host text (str() of each piece, joined), so a value whose
// text cannot be encoded as UTF-8 (a file name holding escaped undecodable bytes, for example)
// still prints as the host would print it.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tavrel::hostjson {
namespace py = pybind11;

// A piece of a message: a literal or a host value (printed with str()).
struct Piece {
  Piece(const char* s) : obj(py::str(s)) {}
  Piece(py::handle v) : obj(py::reinterpret_borrow<py::object>(v)) {}
  py::object obj;
};

inline py::str str_join(std::initializer_list<Piece> pieces) {
  py::list parts;
  for (const Piece& p : pieces) {
    PyObject* s = PyObject_Str(p.obj.ptr());
    if (!s) throw py::error_already_set();
    parts.append(py::reinterpret_steal<py::object>(s));
  }
  PyObject* r = PyUnicode_Join(py::str("").ptr(), parts.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// Raises `type` with a message made of these pieces.
[[noreturn]] inline void raise_joined(PyObject* type, std::initializer_list<Piece> pieces) {
  py::str msg = str_join(pieces);
  PyErr_SetObject(type, msg.ptr());
  throw py::error_already_set();
}

}  // namespace tavrel::hostjson

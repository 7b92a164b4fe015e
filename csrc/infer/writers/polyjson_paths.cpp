/*
 * Computes the JSON file's relative path and the imagePath value by going through the module's
 * Path for every name, with no splitting in C++. Both functions reach Path and os through a module
 * pointer, so set_module has to be called before either of them.
 */
#include "infer/writers/polyjson_paths.h"

#include "data/text_join.h"
#include "host/convert.h"

namespace tavrel::polyjson {

namespace {

// A borrowed pointer: no reference is taken, so the module must stay alive for as long as these
// functions are used.
PyObject* g_module = nullptr;

// Looks the name up afresh on each call, so rebinding it in the module takes effect at once.
py::object bound(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }
py::object path_of(py::handle v) { return bound("Path")(v); }

// Compared as host text, so names holding escaped undecodable bytes work too.
bool text_starts_with(py::handle text, const char* prefix) {
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool text_equals(py::handle text, const char* s) {
  // A part that is not a str compares as unequal instead of raising.
  return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), s) == 0;
}

}  // namespace

void set_module(py::handle m) { g_module = m.ptr(); }

py::object json_relative_name(py::handle file_name, py::handle image_id) {
  py::object p = path_of(file_name);
  bool climbs = false;
  for (py::handle part : p.attr("parts"))
    if (text_equals(part, "..")) climbs = true;
  py::str text(p);
  // "sub/a.png" passes and keeps its folder, giving "sub/a.json"; "/data/a.png" or "x/../a.png" is
  // reduced to its last component and gives "a.json".
  bool reduce = host::truth(p.attr("is_absolute")()) || host::truth(p.attr("drive")) || climbs ||
                text_starts_with(text, "..") || text_starts_with(text, "/") || text_starts_with(text, "\\");
  py::object rel = reduce ? path_of(p.attr("name")) : p;
  // Tested before with_suffix so that the error for a name like "." names the image.
  if (!host::truth(rel.attr("name")))
    lines::raise_joined(PyExc_ValueError, {"image ", image_id, ": file_name ", py::repr(file_name),
                                           " has no final component to name its JSON file"});
  return rel.attr("with_suffix")(".json");
}

py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root) {
  py::object p = path_of(file_name);
  if (image_root.is_none()) return p.attr("as_posix")();
  py::object target = host::truth(p.attr("is_absolute")()) ? p : path_of(image_root).attr("__truediv__")(file_name);
  py::object relpath = bound("os").attr("path").attr("relpath");
  // Gives a new reference, or null with the error set; on success reinterpret_steal below takes
  // over that reference.
  PyObject* rel = PyObject_CallFunctionObjArgs(relpath.ptr(), target.ptr(), json_dir.ptr(), nullptr);
  if (!rel) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    // The ValueError must be cleared before as_posix is called, because Python code must not be
    // run with an exception pending.
    PyErr_Clear();
    return target.attr("as_posix")();
  }
  return path_of(py::reinterpret_steal<py::object>(rel)).attr("as_posix")();
}

}  // namespace tavrel::polyjson

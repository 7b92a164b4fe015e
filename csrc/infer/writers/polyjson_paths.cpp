#include "infer/writers/polyjson_paths.h"

#include "host/convert.h"
#include "host/errors.h"
#include "host/text.h"

namespace tavrel::polyjson {

namespace {

PyObject* g_module = nullptr;

py::object bound(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }
py::object path_of(py::handle v) { return bound("Path")(v); }

bool starts_with_any(const std::string& s) {
  return s.rfind("..", 0) == 0 || s.rfind("/", 0) == 0 || s.rfind("\\", 0) == 0;
}

}  // namespace

void set_module(py::handle m) { g_module = m.ptr(); }

py::object json_relative_name(py::handle file_name, py::handle image_id) {
  py::object p = path_of(file_name);
  bool climbs = false;
  for (py::handle part : p.attr("parts"))
    if (py::str(part).cast<std::string>() == "..") climbs = true;
  bool reduce = host::truth(p.attr("is_absolute")()) || host::truth(p.attr("drive")) || climbs ||
                starts_with_any(host::to_str(p));
  py::object rel = reduce ? path_of(p.attr("name")) : p;
  if (!host::truth(rel.attr("name")))
    host::raise_value_error("image " + host::to_str(image_id) + ": file_name " + host::repr(file_name) +
                            " has no final component to name its JSON file");
  return rel.attr("with_suffix")(".json");
}

py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root) {
  py::object p = path_of(file_name);
  if (image_root.is_none()) return p.attr("as_posix")();
  py::object target = host::truth(p.attr("is_absolute")()) ? p : path_of(image_root).attr("__truediv__")(file_name);
  py::object relpath = bound("os").attr("path").attr("relpath");
  PyObject* rel = PyObject_CallFunctionObjArgs(relpath.ptr(), target.ptr(), json_dir.ptr(), nullptr);
  if (!rel) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return target.attr("as_posix")();
  }
  return path_of(py::reinterpret_steal<py::object>(rel)).attr("as_posix")();
}

}  // namespace tavrel::polyjson

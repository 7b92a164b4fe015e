/*
 * Derives where an image's JSON file goes and what its imagePath says. Both start by trying to
 * split the name in C++, which WriterOps permits for plain strings while Path is unchanged, and
 * otherwise do the same work through Path objects. Failures of the Python C API are turned into
 * C++ exceptions at the call that reports them.
 */
#include "infer/writers/polyjson/paths.h"

#include "host/convert.h"
#include "hostjson/text_join.h"
#include "infer/writers/polyjson/state.h"

namespace tavrel::polyjson {

namespace {

// Compared as host text, so names holding escaped undecodable bytes work too.
bool text_starts_with(py::handle text, const char* prefix) {
  // Direction -1 asks for a match at the start of the text; the result is 1, 0, or -1 with an
  // error set.
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool text_equals(py::handle text, const char* s) {
  // The type test comes first because the comparison requires a str; other objects count as
  // unequal.
  return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), s) == 0;
}

py::str joined(const std::vector<py::object>& parts) {
  py::list l;
  for (const py::object& p : parts) l.append(p);
  PyObject* r = PyUnicode_Join(py::str("/").ptr(), l.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// A str name split as the host's POSIX path type splits it on construction: a root of "//" for
// exactly two leading slashes, "/" for one or more than two, "" otherwise; then the components,
// empty ones and "." dropped. Only while the module's `Path` is still the host's own.
struct Parsed {
  // Points at a string literal, so nothing has to be freed and copies may share it.
  const char* root = "";
  std::vector<py::object> parts;
  py::str text() const {  // str(Path(name))
    py::str rest = joined(parts);
    // A name such as "" or "./" has neither root nor components, and its path text is ".".
    if (!*root && PyUnicode_GET_LENGTH(rest.ptr()) == 0) return py::str(".");
    PyObject* r = PyUnicode_Concat(py::str(root).ptr(), rest.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
  }
  py::object name() const { return parts.empty() ? py::object(py::str("")) : parts.back(); }
};

// Returns false with `out` untouched when the name may not be split here; callers then go through
// Path.
bool parse_native(const WriterOps& ops, py::handle name, Parsed* out) {
  if (!ops.splits_natively(name)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr()), lead = 0;
  while (lead < n && PyUnicode_READ_CHAR(name.ptr(), lead) == '/') ++lead;
  // "a" gives "", "/a" gives "/", "//a" gives "//" and "///a" gives "/" again.
  out->root = lead == 0 ? "" : lead == 2 ? "//" : "/";
  // "a//./b/" splits into "a", "", ".", "b" and ""; the filter below keeps "a" and "b". A ".." is
  // kept, since callers must see it.
  py::object pieces = py::reinterpret_steal<py::object>(PyUnicode_Split(name.ptr(), py::str("/").ptr(), -1));
  if (!pieces) throw py::error_already_set();
  for (py::handle p : pieces)
    if (PyUnicode_GET_LENGTH(p.ptr()) > 0 && !text_equals(p, ".")) out->parts.push_back(py::reinterpret_borrow<py::object>(p));
  return true;
}

// name.with_suffix(".json") for a last component: its extension (from the last dot, when that
// dot is neither first nor last) replaced, or ".json" appended.
py::object json_file_name(py::handle name) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
  // Searches backwards for the last dot. "a.tar.gz" has it at 5 of 8 characters and becomes
  // "a.tar.json"; ".png" (dot at 0) and "a." (dot at the end) keep their text and become
  // ".png.json" and "a..json". Without a dot the result is -1, which also appends.
  Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, -1);
  if (dot == -2) throw py::error_already_set();
  py::object stem = dot > 0 && dot < n - 1
                        ? py::reinterpret_steal<py::object>(PyUnicode_Substring(name.ptr(), 0, dot))
                        : py::reinterpret_borrow<py::object>(name);
  if (!stem) throw py::error_already_set();
  PyObject* r = PyUnicode_Concat(stem.ptr(), py::str(".json").ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void no_final_component(py::handle file_name, py::handle image_id) {
  hostjson::raise_joined(PyExc_ValueError, {"image ", image_id, ": file_name ", py::repr(file_name),
                                            " has no final component to name its JSON file"});
}

}  // namespace

JsonName json_relative_name(const WriterOps& ops, py::handle file_name, py::handle image_id) {
  JsonName out;
  Parsed parsed;
  if (parse_native(ops, file_name, &parsed)) {
    bool climbs = false;
    for (const py::object& part : parsed.parts) climbs = climbs || text_equals(part, "..");
    py::str text = parsed.text();
    // "sub/a.png" is kept whole and gives folder "sub" and text "sub/a.json"; "/data/a.png" and
    // "../a.png" are both cut down to "a.json". The prefix test on ".." also reduces a name like
    // "..x/a.png", whose first component merely begins with two dots.
    bool reduce = *parsed.root || climbs || text_starts_with(text, "..") || text_starts_with(text, "\\");
    std::vector<py::object> rel = reduce ? std::vector<py::object>() : parsed.parts;
    if (reduce && !parsed.parts.empty()) rel.push_back(parsed.parts.back());
    // Has to precede rel.back(), which is undefined on an empty vector.
    if (rel.empty()) no_final_component(file_name, image_id);
    out.file = json_file_name(rel.back());
    // The image's own name is removed before the folders are copied, then the JSON name takes its
    // place for the joined text.
    rel.pop_back();
    out.folders = rel;
    rel.push_back(out.file);
    out.text = joined(rel);
    return out;
  }
  py::object p = ops.path(file_name);
  bool climbs = false;
  for (py::handle part : p.attr("parts"))
    if (text_equals(part, "..")) climbs = true;
  py::str text(p);
  // The drive is tested apart from is_absolute because a Windows name such as "C:a.png" has a
  // drive without being absolute.
  bool reduce = host::truth(p.attr("is_absolute")()) || host::truth(p.attr("drive")) || climbs ||
                text_starts_with(text, "..") || text_starts_with(text, "/") || text_starts_with(text, "\\");
  py::object rel = reduce ? ops.path(p.attr("name")) : p;
  // Checked before with_suffix, which would raise its own ValueError for an empty name without
  // mentioning the image.
  if (!host::truth(rel.attr("name"))) no_final_component(file_name, image_id);
  rel = rel.attr("with_suffix")(".json");
  // Held here: a range over an attribute of a temporary would outlive the temporary.
  py::object folder = rel.attr("parent");
  for (py::handle part : folder.attr("parts")) out.folders.push_back(py::reinterpret_borrow<py::object>(part));
  out.file = rel.attr("name");
  out.text = py::str(rel);
  return out;
}

// The name is normalised but not reduced: "a//b.png" becomes "a/b.png", while a leading "/" and
// any ".." stay.
py::object image_path_without_root(const WriterOps& ops, py::handle file_name) {
  Parsed parsed;
  if (parse_native(ops, file_name, &parsed)) return parsed.text();
  return ops.path(file_name).attr("as_posix")();
}

py::object image_path(const WriterOps& ops, py::handle file_name, py::handle json_dir, py::handle image_root) {
  if (image_root.is_none()) return image_path_without_root(ops, file_name);
  py::object p = ops.path(file_name);
  // An absolute name ignores the image root; a relative one is placed under it.
  py::object target = host::truth(p.attr("is_absolute")()) ? p : ops.path(image_root).attr("__truediv__")(file_name);
  py::object relpath = module_attr("os").attr("path").attr("relpath");
  py::object rel;
  try {
    // With target "/data/a/x.png" and folder "/out/a" this gives "../../data/a/x.png". Paths on
    // different Windows drives have no relative form and raise ValueError; other errors go up
    // unchanged.
    rel = relpath(target, json_dir);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return target.attr("as_posix")();
  }
  return ops.path(rel).attr("as_posix")();
}

}  // namespace tavrel::polyjson

// MorlanDoc.new, load, save and to_dict.
#include "data/morlan_lines/doc.h"
#include "data/morlan_lines/records.h"
#include "core/json/depth.h"
#include "host/atomic_write.h"
#include "host/gc_pause.h"
#include "host/stack.h"
#include "hostjson/encode.h"

#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>

namespace tavrel::lines {

namespace {

// A value, or a new empty list when it is absent or fails the truth test.
py::object list_or_empty(py::handle data_get, py::handle key) {
  py::object v = py::reinterpret_borrow<py::object>(data_get)(key);
  return host::truth(v) ? v : py::list();
}

// Adds a note ("while reading annotations[3] of doc.json") to the error of a failed read, so the
// traceback a caller sees names the file and the place in it; the error itself stays as raised.
[[noreturn]] void rethrow_noted(py::error_already_set& e, std::initializer_list<Piece> note_text) {
  if (e.matches(PyExc_Exception)) {
    py::str note = str_join(note_text);
    PyObject* r = PyObject_CallMethod(e.value().ptr(), "add_note", "O", note.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  throw;
}

// Builds one record per element of `src` with the module's current class; `key` names the list
// and `path` the file in the errors of a bad element. Parsed entries that only this call holds
// are dropped as soon as their record exists, so a large file does not sit in memory twice;
// `parsed_alone` tells that nobody but this call holds the parsed document.
py::list records_from(py::handle src, bool parsed_alone, const RecordReader& reader, py::handle key, py::handle path) {
  py::list out;
  Py_ssize_t i = 0;
  auto read = [&](py::handle d) {
    try {
      out.append(reader.read(d));
    } catch (py::error_already_set& e) {
      rethrow_noted(e, {"while reading ", key, "[", py::int_(i), "] of ", path});
    }
  };
  if (PyList_CheckExact(src.ptr())) {
    bool drop = parsed_alone && Py_REFCNT(src.ptr()) <= 2;
    for (; i < PyList_GET_SIZE(src.ptr()); ++i) {
      host::check_signals();
      read(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(src.ptr(), i)));
      if (drop && PyList_SetItem(src.ptr(), i, py::none().release().ptr()) != 0) throw py::error_already_set();
    }
    return out;
  }
  each(src, [&](py::object d) {
    read(d);
    ++i;
  });
  return out;
}

// What a JSON value read from a file is, in the JSON's own words; null for a value that no JSON
// text gives (a replaced reader may return any object).
const char* json_kind(py::handle v) {
  PyObject* o = v.ptr();
  if (PyDict_Check(o)) return "an object";
  if (PyList_Check(o) || PyTuple_Check(o)) return "an array";
  if (PyUnicode_Check(o)) return "a string";
  if (PyBool_Check(o)) return "a boolean";
  if (PyLong_Check(o) || PyFloat_Check(o)) return "a number";
  if (o == Py_None) return "null";
  return nullptr;
}

[[noreturn]] void not_a_document(py::handle path, std::initializer_list<Piece> what) {
  raise_joined(PyExc_ValueError, {path, " is not a MorlanLines document: ", str_join(what)});
}

// The document's top level and its "info" must be objects (mappings, from a replaced reader).
void need_object(py::handle path, py::handle v, const char* where) {
  if (PyDict_Check(v.ptr())) return;
  const char* kind = json_kind(v);
  if (!kind && py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"))) return;
  not_a_document(path, {where, " is ", kind ? kind : Py_TYPE(v.ptr())->tp_name, ", not an object"});
}

// "categories", "images" and "annotations" must be arrays when present; a replaced reader's own
// iterables are taken as they come.
void need_array(py::handle path, py::handle v, py::handle key) {
  const char* kind = json_kind(v);
  if (kind && std::string_view(kind) != "an array") not_a_document(path, {"its \"", key, "\" is ", kind, ", not an array"});
}

struct JsonOut {
  json::Writer& w;
  hostjson::Markers& m;
  void value(py::handle key, py::handle v) {
    hostjson::write_key(w, key.ptr());
    hostjson::write_value(w, v.ptr(), m);
  }
  void begin_points() {
    w.key_ascii("points");
    w.begin_array();
  }
  void vertex(double x, double y, int64_t decimals) { hostjson::check_rounded(w.rounded_pair(x, y, decimals)); }
  void end_points() { w.end_array(); }
  void flag(py::handle key) {
    hostjson::write_key(w, key.ptr());
    w.boolean(true);
  }
  void number(py::handle key, double v, int64_t decimals) {
    hostjson::write_key(w, key.ptr());
    hostjson::check_rounded(w.rounded(v, decimals));
  }
};

// The document's file text, streamed: records of the package's own classes are written straight
// from their fields; anything overridden goes through its own to_dict.
void write_doc(const DocOps& ops, json::Writer& w, py::handle self) {
  const Names& n = state().n;
  hostjson::Markers m;
  if (!ops.own_method(self, Method::DocToDict)) {
    py::object d = self.attr("to_dict")();
    hostjson::write_value(w, d.ptr(), m);
    return;
  }
  w.begin_object();
  w.key_ascii("info");
  hostjson::write_value(w, get(self, n.info).ptr(), m);
  w.key_ascii("categories");
  hostjson::write_value(w, get(self, n.categories).ptr(), m);
  w.key_ascii("images");
  w.begin_array();
  each(get(self, n.images), [&](py::object img) { hostjson::write_value(w, ops.image_dict(img).ptr(), m); });
  w.end_array();
  w.key_ascii("annotations");
  w.begin_array();
  py::int_ three(3);
  JsonOut out{w, m};
  each(get(self, n.annotations), [&](py::object ann) {
    if (ops.own_method(ann, Method::AnnToDict)) {
      w.begin_object();
      annotation_members(ann, three, out);
      w.end_object();
    } else {
      py::object d = ann.attr("to_dict")();
      hostjson::write_value(w, d.ptr(), m);
    }
  });
  w.end_array();
  w.end_object();
}

// Closes a file object however the block is left.
struct Closing {
  py::object f;
  ~Closing() {
    try {
      f.attr("close")();
    } catch (py::error_already_set&) {
      // The read has finished or failed already; its outcome is what the caller sees.
    }
  }
};

// The host's C decoder uses about 144 bytes of stack per nesting level; this leaves room for more.
constexpr size_t kDecoderLevelBytes = 256;

// The host's decoder recurses once per nesting level and checks only the recursion limit, which a
// caller may raise beyond what this thread's stack holds. A text nested deeper than the stack
// left is refused with the RecursionError the decoder gives at its own limit.
void refuse_too_deep(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return;
  size_t budget = host::depth_budget(kDecoderLevelBytes);
  if (static_cast<size_t>(Py_GetRecursionLimit()) <= budget) return;  // the limit stops it in time
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
  const void* data = PyUnicode_DATA(text.ptr());
  size_t at = json::kNotTooDeep;
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: at = json::first_too_deep(static_cast<const Py_UCS1*>(data), n, budget); break;
    case PyUnicode_2BYTE_KIND: at = json::first_too_deep(static_cast<const Py_UCS2*>(data), n, budget); break;
    default: at = json::first_too_deep(static_cast<const Py_UCS4*>(data), n, budget); break;
  }
  if (at == json::kNotTooDeep) return;
  bool array = PyUnicode_READ_CHAR(text.ptr(), static_cast<Py_ssize_t>(at)) == '[';
  host::raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded while decoding a JSON ") +
                                        (array ? "array" : "object") + " from a unicode string");
}

// The file's JSON value, read as json.load reads it (json.load(f) is json.loads(f.read())). While
// the module's `json` and its load are the host's own, the text is checked for depth first. A
// text that does not decode names the file.
py::object parse_file(const DocOps& ops, py::handle path) {
  py::object json = module_attr("json");
  py::object open = py::module_::import("builtins").attr("open");
  Closing f{open(path, "r", py::arg("encoding") = "utf-8")};
  try {
    if (!ops.hosts_json(json)) return json.attr("load")(f.f);
    py::object text = f.f.attr("read")();
    refuse_too_deep(text);
    return json.attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) rethrow_noted(e, {"while reading ", path});
    throw;
  }
}

// load's argument is a path, never a file descriptor or a file object.
void need_path(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (!p) throw py::error_already_set();
  Py_DECREF(p);
}

}  // namespace

py::dict doc_to_dict(const DocOps& ops, py::handle self) {
  const Names& n = state().n;
  host::GcPause pause;
  py::dict d;
  d[n.info] = get(self, n.info);
  d[n.categories] = get(self, n.categories);
  py::list images, anns;
  each(get(self, n.images), [&](py::object img) { images.append(ops.image_dict(img)); });
  each(get(self, n.annotations), [&](py::object ann) { anns.append(ops.ann_dict(ann)); });
  d[n.images] = images;
  d[n.annotations] = anns;
  return d;
}

py::object doc_new(const DocOps& ops, py::object cls, py::object categories, py::object source, py::object labelspace,
                   py::kwargs extra) {
  const Names& n = state().n;
  py::list cats;
  each(categories, [&](py::object e) {
    py::dict c;
    c[n.id] = host::to_pyint(need(e, n.id));
    c[n.name] = py::str(need(e, n.name));
    py::object np_ = maybe(e, n.n_points);
    c[n.n_points] = host::to_pyint(np_ ? np_ : py::int_(2));
    cats.append(c);
  });
  py::dict info;
  info[n.format] = py::str(kFormat);
  info[n.version] = py::str(kFormatVersion);
  info[n.source] = source;
  info[n.labelspace] = labelspace;
  info[n.generator] = str_join({"tavrel_morlan ", ops.version()});
  for (auto kv : extra) info[kv.first] = kv.second;
  return cls(py::arg("categories") = cats, py::arg("info") = info);
}

py::object doc_load(const DocOps& ops, py::object cls, py::object path) {
  const Names& n = state().n;
  need_path(path);
  host::GcPause pause;
  py::object data = parse_file(ops, path);
  need_object(path, data, "its top-level value");
  py::object get_ = data.attr("get");
  py::object info = get_(n.info);
  if (!host::truth(info)) info = py::dict();
  need_object(path, info, "its \"info\"");
  py::object fmt = info.attr("get")(n.format, kFormat);
  if (fmt.not_equal(py::str(kFormat)))
    raise_joined(PyExc_ValueError, {path, ": not a ", kFormat, " file (format=", py::repr(fmt), ")"});
  py::object cat_objects = list_or_empty(get_, n.categories);
  need_array(path, cat_objects, n.categories);
  py::list categories = new_list(cat_objects);
  // Held here and by the bound get method only: a replaced reader may hand out shared data.
  bool alone = PyDict_CheckExact(data.ptr()) && Py_REFCNT(data.ptr()) <= 2;
  py::object image_objects = list_or_empty(get_, n.images);
  need_array(path, image_objects, n.images);
  py::list images = records_from(image_objects, alone, ops.reader(Record::Image, image_from_dict), n.images, path);
  image_objects = py::object();
  py::object ann_objects = list_or_empty(get_, n.annotations);
  need_array(path, ann_objects, n.annotations);
  py::list anns =
      records_from(ann_objects, alone, ops.reader(Record::Annotation, ann_from_dict), n.annotations, path);
  ann_objects = py::object();
  data = py::object();
  return cls(py::arg("categories") = categories, py::arg("images") = images, py::arg("annotations") = anns,
             py::arg("info") = info);
}

void doc_save(const DocOps& ops, py::object self, py::object path, py::object indent) {
  py::object p = module_attr("Path")(path);
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // The whole text goes to a temporary file of this call's own before the rename into place; any
  // failure removes that file and leaves the target as it was.
  std::optional<host::AtomicFile> file;
  json::Writer w = hostjson::make_writer(indent, [&](const char* d, size_t k) { file->write(d, k); });
  file.emplace(p);
  try {
    write_doc(ops, w, self);
    w.finish();
  } catch (const std::length_error&) {
    hostjson::indent_too_large(w.indent_width());
  }
  file->commit();
}

}  // namespace tavrel::lines

// MorlanDoc.new, load, save and to_dict.
#include "data/morlan_lines/doc.h"
#include "hostjson/encode.h"
#include "data/morlan_lines/records.h"
#include "hostjson/text_join.h"
#include "core/json/depth.h"
#include "host/atomic_write.h"
#include "host/gc_pause.h"
#include "host/stack.h"

#include <optional>
#include <stdexcept>

namespace tavrel::lines {

namespace {

// Iterates any iterable, holding each item.
template <typename F>
void each(py::handle iterable, F&& f) {
  for (py::handle item : iterable) f(py::reinterpret_borrow<py::object>(item));
}

// A value, or a new empty list when it is absent or fails the truth test.
py::object list_or_empty(py::handle data_get, PyObject* key) {
  py::object v = py::reinterpret_borrow<py::object>(data_get)(py::reinterpret_borrow<py::object>(key));
  return host::truth(v) ? v : py::list();
}

// Builds one record per element of `src` with `from_dict`: in C++ while the module's class and
// its from_dict are the package's own. Parsed entries that only this call holds are dropped as
// soon as their record exists, so a large file does not sit in memory twice; `parsed_alone`
// tells that nobody but this call holds the parsed document.
py::list records_from(py::handle src, bool parsed_alone, const char* cls_name, PyObject* own_cls,
                      PyObject* own_from_dict, py::object (*build)(py::handle, py::handle)) {
  py::object cls = module_attr(cls_name);
  bool own = cls.ptr() == own_cls && uses_own(cls.ptr(), state().n.from_dict, own_from_dict);
  py::object from_dict = own ? py::object() : cls.attr("from_dict");
  py::list out;
  if (PyList_CheckExact(src.ptr())) {
    bool drop = parsed_alone && Py_REFCNT(src.ptr()) <= 2;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(src.ptr()); ++i) {
      py::object d = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(src.ptr(), i));
      out.append(own ? build(cls, d) : from_dict(d));
      if (drop) {
        Py_INCREF(Py_None);
        PyList_SetItem(src.ptr(), i, Py_None);
      }
    }
    return out;
  }
  each(src, [&](py::object d) { out.append(own ? build(cls, d) : from_dict(d)); });
  return out;
}

struct JsonOut {
  json::Writer& w;
  pyjson::Markers& m;
  void value(PyObject* key, py::handle v) {
    pyjson::write_key(w, key);
    pyjson::write_value(w, v.ptr(), m);
  }
  void begin_points() {
    w.key_ascii("points");
    w.begin_array();
  }
  void vertex(double x, double y, int64_t decimals) { pyjson::check_rounded(w.rounded_pair(x, y, decimals)); }
  void end_points() { w.end_array(); }
  void flag(PyObject* key) {
    pyjson::write_key(w, key);
    w.boolean(true);
  }
  void number(PyObject* key, double v, int64_t decimals) {
    pyjson::write_key(w, key);
    pyjson::check_rounded(w.rounded(v, decimals));
  }
};

// The document's file text, streamed: records of the package's own classes are written straight
// from their fields; anything overridden goes through its own to_dict.
void write_doc(json::Writer& w, py::handle self) {
  State& s = state();
  const Names& n = s.n;
  pyjson::Markers m;
  if (!uses_own(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), n.to_dict, s.doc_to_dict)) {
    py::object d = self.attr("to_dict")();
    pyjson::write_value(w, d.ptr(), m);
    return;
  }
  w.begin_object();
  w.key_ascii("info");
  pyjson::write_value(w, get(self, n.info).ptr(), m);
  w.key_ascii("categories");
  pyjson::write_value(w, get(self, n.categories).ptr(), m);
  w.key_ascii("images");
  w.begin_array();
  each(get(self, n.images), [&](py::object img) {
    bool own = uses_own(reinterpret_cast<PyObject*>(Py_TYPE(img.ptr())), n.to_dict, s.image_to_dict);
    py::object d = own ? image_to_dict(img) : img.attr("to_dict")();
    pyjson::write_value(w, d.ptr(), m);
  });
  w.end_array();
  w.key_ascii("annotations");
  w.begin_array();
  py::int_ three(3);
  JsonOut out{w, m};
  each(get(self, n.annotations), [&](py::object ann) {
    if (uses_own(reinterpret_cast<PyObject*>(Py_TYPE(ann.ptr())), n.to_dict, s.ann_to_dict)) {
      w.begin_object();
      annotation_members(ann, three, out);
      w.end_object();
    } else {
      py::object d = ann.attr("to_dict")();
      pyjson::write_value(w, d.ptr(), m);
    }
  });
  w.end_array();
  w.end_object();
}

// Closes a file object however the block is left.
struct Closing {
  py::object f;
  ~Closing() {
    PyObject* r = PyObject_CallMethod(f.ptr(), "close", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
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
// the module's `json` and its load are the host's own, the text is checked for depth first.
py::object parse_file(py::handle path) {
  State& s = state();
  py::object json = module_attr("json");
  py::object open = py::module_::import("builtins").attr("open");
  Closing f{open(path, "r", py::arg("encoding") = "utf-8")};
  if (json.ptr() != s.json_module || py::object(json.attr("load")).ptr() != s.json_load)
    return json.attr("load")(f.f);
  py::object text = f.f.attr("read")();
  refuse_too_deep(text);
  return json.attr("loads")(text);
}

}  // namespace

py::object doc_to_dict(py::handle self) {
  const Names& n = state().n;
  host::GcPause pause;
  py::dict d;
  d[n.info] = get(self, n.info);
  d[n.categories] = get(self, n.categories);
  py::list images, anns;
  each(get(self, n.images), [&](py::object img) {
    bool own = uses_own(reinterpret_cast<PyObject*>(Py_TYPE(img.ptr())), n.to_dict, state().image_to_dict);
    images.append(own ? image_to_dict(img) : img.attr("to_dict")());
  });
  py::int_ three(3);
  each(get(self, n.annotations), [&](py::object ann) {
    bool own = uses_own(reinterpret_cast<PyObject*>(Py_TYPE(ann.ptr())), n.to_dict, state().ann_to_dict);
    anns.append(own ? ann_to_dict(ann, three) : ann.attr("to_dict")());
  });
  d[n.images] = images;
  d[n.annotations] = anns;
  return d;
}

py::object doc_new(py::object cls, py::object categories, py::object source, py::object labelspace, py::kwargs extra) {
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
  info[n.generator] = str_join({"tavrel_morlan ", state().version.get()});
  for (auto kv : extra) info[kv.first] = kv.second;
  return cls(py::arg("categories") = cats, py::arg("info") = info);
}

py::object doc_load(py::object cls, py::object path) {
  State& s = state();
  const Names& n = s.n;
  host::GcPause pause;
  py::object data = parse_file(path);
  py::object get_ = data.attr("get");
  py::object info = get_(py::reinterpret_borrow<py::object>(n.info));
  if (!host::truth(info)) info = py::dict();
  py::object fmt = info.attr("get")(py::reinterpret_borrow<py::object>(n.format), kFormat);
  if (fmt.not_equal(py::str(kFormat)))
    raise_joined(PyExc_ValueError, {path, ": not a ", kFormat, " file (format=", py::repr(fmt), ")"});
  py::list categories = py::reinterpret_steal<py::list>(PySequence_List(list_or_empty(get_, n.categories).ptr()));
  if (!categories) throw py::error_already_set();
  // Held here and by the bound get method only: a replaced reader may hand out shared data.
  bool alone = PyDict_CheckExact(data.ptr()) && Py_REFCNT(data.ptr()) <= 2;
  py::list images = records_from(list_or_empty(get_, n.images), alone, "MorlanImage", s.image_cls,
                                 s.image_from_dict, image_from_dict);
  py::list anns = records_from(list_or_empty(get_, n.annotations), alone, "MorlanAnnotation", s.ann_cls,
                               s.ann_from_dict, ann_from_dict);
  data = py::object();
  return cls(py::arg("categories") = categories, py::arg("images") = images, py::arg("annotations") = anns,
             py::arg("info") = info);
}

void doc_save(py::object self, py::object path, py::object indent) {
  py::object p = module_attr("Path")(path);
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // The whole text is produced before the rename into place (p with ".tmp" appended is the
  // temporary file); any failure removes the temporary file and leaves the target as it was.
  std::optional<host::AtomicFile> file;
  json::Writer w = pyjson::make_writer(indent, [&](const char* d, size_t k) { file->write(d, k); });
  file.emplace(p);
  try {
    write_doc(w, self);
    w.finish();
  } catch (const std::length_error&) {
    pyjson::indent_too_large(w.indent_width());
  }
  file->commit();
}

}  // namespace tavrel::lines

// MorlanDoc.new, load, save and to_dict.
#include "data/morlan_lines_doc.h"
#include "data/morlan_lines_pyjson.h"
#include "data/morlan_lines_records.h"
#include "data/text_join.h"
#include "host/atomic_write.h"

#include <optional>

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
  void vertex(double x, double y) {
    w.begin_array();
    w.number(x);
    w.number(y);
    w.end_array();
  }
  void end_points() { w.end_array(); }
  void flag(PyObject* key) {
    pyjson::write_key(w, key);
    w.boolean(true);
  }
  void number(PyObject* key, double v) {
    pyjson::write_key(w, key);
    w.number(v);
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

}  // namespace

py::object doc_to_dict(py::handle self) {
  const Names& n = state().n;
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
  py::object data;
  {
    py::object open = py::module_::import("builtins").attr("open");
    Closing f{open(path, "r", py::arg("encoding") = "utf-8")};
    data = module_attr("json").attr("load")(f.f);
  }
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
  py::object parent = p.attr("parent");
  parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object suffix = p.attr("suffix");
  py::object tmp = p.attr("with_suffix")(suffix + py::str(".tmp"));
  // The whole text is produced before the rename; any failure removes the temporary file and
  // leaves the target as it was.
  std::optional<host::AtomicFile> file;
  json::Writer w = pyjson::make_writer(indent, [&](const char* d, size_t k) { file->write(d, k); });
  file.emplace(tmp, p, parent);
  write_doc(w, self);
  w.finish();
  file->commit();
}

}  // namespace tavrel::lines

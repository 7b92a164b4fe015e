#include "hostjson/encode.h"

#include <algorithm>

#include "host/errors.h"
#include "host/interrupt.h"
#include "host/stack.h"

namespace tavrel::hostjson {

namespace {

std::string type_name(PyObject* o) {
  return std::string(Py_TYPE(o)->tp_name).substr(std::string(Py_TYPE(o)->tp_name).rfind('.') + 1);
}

// int.__repr__ of an int or int subclass (never the subclass's own repr).
void write_int(json::Writer& w, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    w.integer(v);
    return;
  }
  PyObject* s = PyLong_Type.tp_repr(o);
  if (!s) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(s);
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (!c) throw py::error_already_set();
  w.raw(std::string_view(c, static_cast<size_t>(n)));
}

// Guards one container level: the host's recursion limit and the stack actually left to this
// thread (a caller may raise the limit beyond what its stack holds), then the cycle check, in
// the order of the host's encoder.
class Level {
 public:
  Level(Markers& m, PyObject* o) : guard_(" while encoding a JSON object"), m_(m) {
    if (!m.enter(o)) host::raise_value_error("Circular reference detected");
  }
  ~Level() { m_.leave(); }

 private:
  host::RecursionGuard guard_;
  Markers& m_;
};

void write_list(json::Writer& w, PyObject* o, Markers& markers) {
  Level level(markers, o);
  w.begin_array();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      host::check_signals();
      // Hold the item: a list may lose it while a nested value is written.
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
      write_value(w, item.ptr(), markers);
    }
  } else {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
    if (!it) throw py::error_already_set();
    while (PyObject* item = PyIter_Next(it.ptr())) {
      host::check_signals();
      py::object hold = py::reinterpret_steal<py::object>(item);
      write_value(w, item, markers);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  w.end_array();
}

void write_dict(json::Writer& w, PyObject* o, Markers& markers) {
  // An empty dict is "{}" whatever a subclass's items() would say, as in the host's encoder.
  if (PyDict_GET_SIZE(o) == 0) {
    w.begin_object();
    w.end_object();
    return;
  }
  Level level(markers, o);
  w.begin_object();
  if (PyDict_CheckExact(o)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      host::check_signals();
      py::object hk = py::reinterpret_borrow<py::object>(k), hv = py::reinterpret_borrow<py::object>(v);
      write_key(w, k);
      write_value(w, v, markers);
    }
  } else {
    // A dict subclass is walked through its own items(), as the host's encoder does, which
    // takes only 2-tuples from it.
    py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(o));
    if (!items) throw py::error_already_set();
    for (py::handle kv : items) {
      host::check_signals();
      if (!PyTuple_Check(kv.ptr()) || PyTuple_GET_SIZE(kv.ptr()) != 2)
        host::raise_value_error("items must return 2-tuples");
      write_key(w, PyTuple_GET_ITEM(kv.ptr(), 0));
      write_value(w, PyTuple_GET_ITEM(kv.ptr(), 1), markers);
    }
  }
  w.end_object();
}

}  // namespace

bool Markers::enter(PyObject* o) {
  auto shallow_end = path_.begin() + static_cast<std::ptrdiff_t>(std::min(path_.size(), kScanned));
  if (std::find(path_.begin(), shallow_end, o) != shallow_end) return false;
  if (path_.size() >= kScanned && !deep_.insert(o).second) return false;
  path_.push_back(o);
  return true;
}

void Markers::leave() {
  if (path_.size() > kScanned) deep_.erase(path_.back());
  path_.pop_back();
}

namespace {

// f(chars, length) with the str's code units (1, 2 or 4 bytes each), surrogates included.
template <typename F>
void with_chars(PyObject* s, F&& f) {
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: f(static_cast<const Py_UCS1*>(data), n); break;
    case PyUnicode_2BYTE_KIND: f(static_cast<const Py_UCS2*>(data), n); break;
    default: f(static_cast<const Py_UCS4*>(data), n); break;
  }
}

}  // namespace

void write_str(json::Writer& w, PyObject* s) {
  with_chars(s, [&](auto* c, size_t n) { w.string(c, n); });
}

void write_key(json::Writer& w, PyObject* key) {
  if (PyUnicode_Check(key)) {
    with_chars(key, [&](auto* c, size_t n) { w.key_chars(c, n); });
    return;
  }
  std::string text;
  if (PyFloat_Check(key)) {
    json::append_float_token(text, PyFloat_AS_DOUBLE(key));
  } else if (key == Py_True) {
    text = "true";
  } else if (key == Py_False) {
    text = "false";
  } else if (key == Py_None) {
    text = "null";
  } else if (PyLong_Check(key)) {
    PyObject* s = PyLong_Type.tp_repr(key);
    if (!s) throw py::error_already_set();
    text = py::reinterpret_steal<py::str>(s).cast<std::string>();
  } else {
    host::raise_type_error("keys must be str, int, float, bool or None, not " + type_name(key));
  }
  w.key_chars(text.data(), text.size());
}

void write_value(json::Writer& w, PyObject* o, Markers& markers) {
  if (PyUnicode_Check(o)) {
    write_str(w, o);
  } else if (o == Py_None) {
    w.null();
  } else if (o == Py_True) {
    w.boolean(true);
  } else if (o == Py_False) {
    w.boolean(false);
  } else if (PyLong_Check(o)) {
    write_int(w, o);
  } else if (PyFloat_Check(o)) {
    w.number(PyFloat_AS_DOUBLE(o));
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    write_list(w, o, markers);
  } else if (PyDict_Check(o)) {
    write_dict(w, o, markers);
  } else {
    host::raise_type_error("Object of type " + type_name(o) + " is not JSON serializable");
  }
}

namespace {

// A str's text as UTF-8, with the host's UnicodeEncodeError for lone surrogates.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (!c) throw py::error_already_set();
  return std::string(c, static_cast<size_t>(n));
}

}  // namespace

void indent_too_large(size_t chars) {
  host::raise(PyExc_MemoryError, "indent of " + std::to_string(chars) + " characters per level is too large: lines of "
                                     "more than " + std::to_string(json::Writer::kMaxIndent) + " blanks are not written");
}

json::Writer make_writer(py::handle indent, json::Writer::Flush flush) {
  if (indent.is_none()) return json::Writer(false, "", std::move(flush));
  std::string unit;
  if (PyUnicode_Check(indent.ptr())) {
    unit = utf8(indent.ptr());
  } else if (PyLong_Check(indent.ptr())) {
    // ' ' * indent without making the text first: a count too large for the host is its
    // OverflowError, one beyond the longest line a MemoryError naming it.
    Py_ssize_t n = PyNumber_AsSsize_t(indent.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (static_cast<size_t>(std::max<Py_ssize_t>(n, 0)) > json::Writer::kMaxIndent) indent_too_large(static_cast<size_t>(n));
    unit.assign(static_cast<size_t>(std::max<Py_ssize_t>(n, 0)), ' ');
  } else {
    py::object made = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::str(" ").ptr(), indent.ptr()));
    if (!made) throw py::error_already_set();
    if (!PyUnicode_Check(made.ptr()))
      host::raise_type_error("indent must be an int, a str or None, not " + type_name(indent.ptr()));
    unit = utf8(made.ptr());
  }
  if (unit.size() > json::Writer::kMaxIndent) indent_too_large(unit.size());
  return json::Writer(true, std::move(unit), std::move(flush));
}

}  // namespace tavrel::hostjson

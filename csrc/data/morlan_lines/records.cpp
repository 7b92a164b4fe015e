#include "data/morlan_lines/records.h"

#include <cstring>

#include "host/arrays.h"
#include "host/ops.h"

namespace tavrel::lines {

namespace {

using host::Points;

// A fresh instance of the package's own record class with the fields set in order, as the
// generated constructor leaves it.
py::object bare_instance(py::handle cls, const py::object* names, py::object* values, size_t count) {
  // tp_alloc runs neither __new__ nor __init__, so there are no defaults and no normalisation: the
  // caller must supply each field in its final form.
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* obj = t->tp_alloc(t, 0);
  if (!obj) throw py::error_already_set();
  // Ownership is taken before the fields are set, so a failing set releases the half-filled
  // object.
  py::object o = py::reinterpret_steal<py::object>(obj);
  for (size_t i = 0; i < count; ++i) set(o, names[i], values[i]);
  return o;
}

// Keywords let a replacement class declare its parameters in another order; normalising the values
// is left to its constructor.
py::object call_by_name(py::handle cls, const py::object* names, py::object* values, size_t count) {
  py::dict kw;
  for (size_t i = 0; i < count; ++i) kw[names[i]] = values[i];
  return cls(**kw);
}

// Image values need no normalisation, so both ways of building take them unchanged.
py::object new_image(const DocOps& ops, py::handle cls, py::object* v) {
  const py::object* names = state().image_fields;
  if (ops.own_class(cls, Record::Image)) return bare_instance(cls, names, v, kImageFieldCount);
  return call_by_name(cls, names, v, kImageFieldCount);
}

// Plain numbers that numpy and the host convert to the same double.
bool plain_number(PyObject* v, double* out) {
  // The exact type checks turn away bool and numpy.float64, which are subclasses of int and float;
  // such values take the general path.
  if (PyFloat_CheckExact(v)) {
    *out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Up to 2^53 in size each integer has an exact double. 9007199254740993 (2^53 + 1) does not,
    // so the general path converts it.
    if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return false;
    *out = static_cast<double>(i);
    return true;
  }
  return false;
}

// A list of [x, y] lists of plain numbers straight into a new (N, 2) array; null otherwise.
py::object pairs_to_points(PyObject* v) {
  if (!PyList_CheckExact(v)) return py::object();
  Py_ssize_t n = PyList_GET_SIZE(v);
  // An empty list is left to the general path, which settles its shape.
  if (n == 0) return py::object();
  Points out(std::vector<py::ssize_t>{n, 2});
  double* d = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(v, i);
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != 2) return py::object();
    // Row i fills places 2i and 2i + 1, so [[1, 2], [3, 4]] is stored as 1, 2, 3, 4. One
    // unsuitable value drops the partly filled array, and the caller starts again from the
    // original list.
    if (!plain_number(PyList_GET_ITEM(row, 0), d + 2 * i) || !plain_number(PyList_GET_ITEM(row, 1), d + 2 * i + 1))
      return py::object();
  }
  return std::move(out);
}

// d["points"] as np.asarray(value, dtype=np.float64).reshape(-1, 2).
py::object points_from_file(py::handle v) {
  // A flat [1, 2, 3, 4] becomes two vertices, and an odd number of values raises ValueError. A
  // float64 array is not copied by asarray, so the result may share memory with the input.
  py::module_ np = py::module_::import("numpy");
  return np.attr("asarray")(v, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1, 2);
}

py::object image_values_from(py::handle d, py::object* v) {
  const Names& n = state().n;
  v[0] = host::to_pyint(need(d, n.id));
  v[1] = py::str(need(d, n.file_name));
  v[2] = host::to_pyint(need(d, n.width));
  v[3] = host::to_pyint(need(d, n.height));
  const py::object* names = state().image_fields;
  for (int i = 4; i < 8; ++i) {
    py::object x = maybe(d, names[i]);
    v[i] = x ? x : py::none();
  }
  py::dict extra;
  py::object items = PyDict_Check(d.ptr()) ? py::reinterpret_steal<py::object>(PyDict_Items(d.ptr()))
                                           : py::reinterpret_borrow<py::object>(d).attr("items")();
  if (!items) throw py::error_already_set();
  // `for k, v in d.items()`: a mapping's own items() may yield anything.
  for (py::handle kv : items) {
    auto [k, value] = host::unpack_pair(kv);
    bool known = false;
    for (int i = 0; i < 8 && !known; ++i) known = host::compare(k, names[i]);
    if (!known) extra[k] = value;
  }
  v[8] = extra;
  return py::none();
}

}  // namespace

py::object native_as_points(py::handle value) {
  // The two common inputs are converted here without the host round trip, to the same result.
  if (py::isinstance<py::array>(value)) {
    py::array a = py::reinterpret_borrow<py::array>(value);
    // The block copy needs contiguous rows of native doubles: 3 vertices are 3 * 2 * 8 = 48 bytes.
    // Other layouts and dtypes, and arrays without rows, go on to the general path.
    if (a.ndim() == 2 && a.shape(0) > 0 && a.shape(1) == 2 && a.dtype().is(py::dtype::of<double>()) &&
        (a.flags() & py::array::c_style)) {
      Points out(std::vector<py::ssize_t>{a.shape(0), 2});
      std::memcpy(out.mutable_data(), a.data(), static_cast<size_t>(a.shape(0)) * 2 * sizeof(double));
      return std::move(out);
    }
  }
  py::object fast = pairs_to_points(value.ptr());
  if (fast) return fast;
  return host::as_points(value);
}

// Only items 0 and 1 are read, so further items are ignored and a shorter sequence raises
// IndexError. [1, 0] gives (True, False).
py::object cut_pair(py::handle value) {
  bool a = host::truth(py::reinterpret_borrow<py::object>(value)[py::int_(0)]);
  bool b = host::truth(py::reinterpret_borrow<py::object>(value)[py::int_(1)]);
  return py::make_tuple(py::bool_(a), py::bool_(b));
}

void ann_post_init(const DocOps& ops, py::handle self) {
  const Names& n = state().n;
  set(self, n.points, ops.as_points(get(self, n.points)));
  set(self, n.cut_ends, cut_pair(get(self, n.cut_ends)));
}

py::object make_image(const DocOps& ops, py::object* values) {
  return new_image(ops, ops.current_class(Record::Image), values);
}

py::object make_annotation(const DocOps& ops, py::object* values) {
  py::object cls = ops.current_class(Record::Annotation);
  const py::object* names = state().ann_fields;
  if (!ops.own_class(cls, Record::Annotation)) return call_by_name(cls, names, values, kAnnFieldCount);
  // Slots 3 and 8 are points and cut_ends. They are overwritten in the caller's array, doing the
  // work of ann_post_init, which does not run for a directly filled instance.
  values[3] = ops.as_points(values[3]);
  values[8] = cut_pair(values[8]);
  return bare_instance(cls, names, values, kAnnFieldCount);
}

namespace {

// The dictionary-building receiver for annotation_members. Vertices gather in `pts` and reach `d`
// only at end_points, so each begin_points needs its end_points.
struct DictOut {
  py::dict d;
  py::list pts;
  void value(py::handle key, py::handle v) { d[key] = v; }
  void begin_points() { pts = py::list(); }
  void vertex(double x, double y, int64_t k) {
    x = hostjson::round_float(x, k);
    y = hostjson::round_float(y, k);
    // The new list has empty slots until both are set, so it must not be handed out earlier.
    // PyList_SET_ITEM takes over the reference to `c`.
    py::list row(2);
    for (Py_ssize_t i = 0; i < 2; ++i) {
      PyObject* c = PyFloat_FromDouble(i == 0 ? x : y);
      if (!c) throw py::error_already_set();
      PyList_SET_ITEM(row.ptr(), i, c);
    }
    if (PyList_Append(pts.ptr(), row.ptr()) != 0) throw py::error_already_set();
  }
  void end_points() { d[state().n.points] = pts; }
  void flag(py::handle key) { d[key] = py::bool_(true); }
  void number(py::handle key, double v, int64_t k) { d[key] = py::float_(hostjson::round_float(v, k)); }
};

}  // namespace

py::dict ann_to_dict(py::handle self, py::handle ndigits) {
  DictOut out;
  annotation_members(self, ndigits, out);
  return out.d;
}

py::object ann_from_dict(const DocOps& ops, py::handle cls, py::handle d) {
  const Names& n = state().n;
  py::object ce = maybe(d, n.cut_ends);
  // A null or empty cut_ends is treated like an absent one; cut_pair would fail on it.
  if (!ce || !host::truth(ce)) ce = py::make_tuple(py::bool_(false), py::bool_(false));
  py::object v[kAnnFieldCount];
  v[0] = host::to_pyint(need(d, n.id));
  v[1] = host::to_pyint(need(d, n.image_id));
  v[2] = host::to_pyint(need(d, n.category_id));
  py::object raw = need(d, n.points);
  v[3] = pairs_to_points(raw.ptr());
  // An array made by pairs_to_points belongs to this call alone, so as_points_of_fresh may skip
  // the copy. One from points_from_file may share the caller's memory and has to go through
  // as_points.
  bool fresh = static_cast<bool>(v[3]);
  if (!fresh) v[3] = points_from_file(raw);
  py::object x = maybe(d, n.iscrowd);
  v[4] = x ? host::to_pyint(x) : py::int_(0);
  x = maybe(d, n.occluded);
  v[5] = py::bool_(x ? host::truth(x) : false);
  x = maybe(d, n.attributes);
  v[6] = x ? x : py::none();
  x = maybe(d, n.parent_annotation_id);
  v[7] = x ? x : py::none();
  v[8] = cut_pair(ce);
  x = maybe(d, n.score);
  v[9] = x ? x : py::none();
  const py::object* names = state().ann_fields;
  // Another class receives the points before as_points has run on them.
  if (!ops.own_class(cls, Record::Annotation)) return call_by_name(cls, names, v, kAnnFieldCount);
  v[3] = fresh ? ops.as_points_of_fresh(v[3]) : ops.as_points(v[3]);
  return bare_instance(cls, names, v, kAnnFieldCount);
}

py::object ann_eq(py::handle self, py::handle other) {
  // Field by field, as the generated comparison does, but vertex arrays compare by shape and
  // values (NaN equal to NaN) instead of failing on an ambiguous truth value.
  if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  const py::object* names = state().ann_fields;
  for (int i = 0; i < kAnnFieldCount; ++i) {
    py::object a = get(self, names[i]), b = get(other, names[i]);
    // The same object counts as equal to itself, even a NaN score.
    if (a.ptr() == b.ptr()) continue;
    // One array among the two is enough to come here. Shapes are compared first, so 3 vertices
    // against 2 give False without looking at values.
    if (py::isinstance<py::array>(a) || py::isinstance<py::array>(b)) {
      py::module_ np = py::module_::import("numpy");
      py::object sa = np.attr("shape")(a), sb = np.attr("shape")(b);
      if (!sa.equal(sb)) return py::bool_(false);
      py::object same = np.attr("array_equal")(a, b, py::arg("equal_nan") = true);
      if (!host::truth(same)) return py::bool_(false);
      continue;
    }
    if (!host::compare(a, b)) return py::bool_(false);
  }
  return py::bool_(true);
}

// The first four fields are written even when None, the next four only when set. Extra entries
// come last, so an extra key "width" replaces the image's own width.
py::dict image_to_dict(py::handle self) {
  const Names& n = state().n;
  py::dict d;
  for (const py::object* k : {&n.id, &n.file_name, &n.width, &n.height}) d[*k] = get(self, *k);
  for (const py::object* k : {&n.source, &n.group, &n.parent, &n.geo}) {
    py::object v = get(self, *k);
    if (!v.is_none()) d[*k] = v;
  }
  py::object extra = get(self, n.extra);
  if (PyDict_Check(extra.ptr())) {
    if (PyDict_Update(d.ptr(), extra.ptr()) != 0) throw py::error_already_set();
  } else {
    // Other mappings, and iterables of pairs, are left to the dictionary's own update method.
    d.attr("update")(extra);
  }
  return d;
}

// The class comes from the caller and is not looked up here, so a subclass passed as `cls` yields
// its own instances.
py::object image_from_dict(const DocOps& ops, py::handle cls, py::handle d) {
  py::object v[kImageFieldCount];
  image_values_from(d, v);
  return new_image(ops, cls, v);
}

}  // namespace tavrel::lines

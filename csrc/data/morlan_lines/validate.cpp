// MorlanDoc.validate: the document's problems as messages, in document order.
#include <algorithm>
#include <cmath>

#include "data/morlan_lines/doc.h"
#include "data/morlan_lines/records.h"
#include "host/arrays.h"
#include "host/ops.h"

namespace tavrel::lines {

namespace {

// Fewer distinct values than items, with the host's equality.
bool has_duplicates(py::handle records, py::handle attr) {
  py::set seen;
  Py_ssize_t count = 0;
  each(records, [&](py::object r) {
    seen.add(get(r, attr));
    ++count;
  });
  return static_cast<Py_ssize_t>(py::len(seen)) < count;
}

// v > limit as the host compares them: in C++ when the limit is a float or an integer that a
// double holds exactly, otherwise by the host (a float against an integer beyond 2**53 or 1e308,
// a NumPy scalar, ...).
bool greater(double v, py::handle limit) {
  PyObject* l = limit.ptr();
  if (PyFloat_CheckExact(l)) return v > PyFloat_AS_DOUBLE(l);
  if (PyLong_CheckExact(l)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(l, &overflow);
    if (!overflow && i > -(1LL << 53) && i < (1LL << 53)) return v > static_cast<double>(i);
    PyErr_Clear();
  }
  return host::compare(py::float_(v), limit, Py_GT);
}

}  // namespace

py::list doc_validate(const DocOps& ops, py::object self, py::object image_root, py::object check_files) {
  const Names& n = state().n;
  py::list out;
  auto say = [&](std::initializer_list<Piece> pieces) { out.append(str_join(pieces)); };

  py::object cat_ids = self.attr("category_ids");
  if (py::len(cat_ids) == 0) say({"no categories"});
  py::object images = get(self, n.images);
  py::object anns = get(self, n.annotations);
  if (has_duplicates(images, n.id)) say({"duplicate image ids"});
  if (has_duplicates(anns, n.id)) say({"duplicate annotation ids"});

  py::object by_id = self.attr("image_by_id")();
  bool files = host::truth(check_files) && !image_root.is_none();
  py::object root = files ? module_attr("Path")(image_root) : py::object();
  each(images, [&](py::object img) {
    py::object id = get(img, n.id), w = get(img, n.width), h = get(img, n.height);
    if (host::compare(w, 0, Py_LE) || host::compare(h, 0, Py_LE))
      say({"image ", id, ": non-positive size ", w, "x", h});
    if (files) {
      py::object name = get(img, n.file_name);
      if (!host::truth((root / name).attr("exists")()))
        say({"image ", id, ": file not found ", name});
    }
  });

  each(anns, [&](py::object ann) {
    py::object id = get(ann, n.id), image_id = get(ann, n.image_id);
    // image_by_id may be overridden to give any mapping; look it up as one.
    py::object img = maybe(by_id, image_id);
    if (!img) {
      say({"annotation ", id, ": unknown image_id ", image_id});
      return;
    }
    py::object cid = get(ann, n.category_id);
    if (!host::contains(cat_ids, cid)) say({"annotation ", id, ": unknown category_id ", cid});

    py::object points = get(ann, n.points);
    host::Points holder;
    geom::PolyView p = host::polyline_view(points, holder);
    if (ops.distinct_vertices(p, points) < 2) say({"annotation ", id, ": fewer than 2 distinct vertices"});
    bool finite = true;
    for (size_t i = 0; i < 2 * p.n && finite; ++i) finite = std::isfinite(p.xy[i]);
    if (!finite) say({"annotation ", id, ": non-finite coordinates"});
    if (p.n == 0) return;
    py::object w = get(img, n.width), h = get(img, n.height);
    py::object xlim = w + py::int_(1), ylim = h + py::int_(1);
    // Some vertex is beyond a limit when the extreme one is (NaN is never outside).
    double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
    for (size_t i = 0; i < p.n; ++i) {
      double x = p.x(i), y = p.y(i);
      if (x == x) lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x);
      if (y == y) lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
    }
    bool outside = lo_x < -1.0 || lo_y < -1.0 || (hi_x > -INFINITY && greater(hi_x, xlim)) ||
                   (hi_y > -INFINITY && greater(hi_y, ylim));
    if (outside)
      say({"annotation ", id, ": coordinates outside image ", get(img, n.id), " (", w, "x", h, ")"});
  });
  return out;
}

}  // namespace tavrel::lines

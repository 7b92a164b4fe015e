// The image and annotation records: normalisation, dictionary forms, reading from file objects,
// and construction in C++ for the package's own classes (same instance state as the generated
// constructor followed by the normalisation).
#pragma once
#include <pybind11/pybind11.h>

#include "data/morlan_lines/ops.h"
#include "data/morlan_lines/state.h"
#include "host/convert.h"
#include "host/errors.h"
#include "hostjson/rounding.h"
#include "hostjson/vertices.h"

namespace tavrel::lines {
namespace py = pybind11;

// The package's as_points in C++: a new (N, 2) float64 array of any polyline-like value.
py::object native_as_points(py::handle value);
// (truth(v[0]), truth(v[1])) as a new tuple.
py::object cut_pair(py::handle value);

void ann_post_init(const DocOps& ops, py::handle self);
py::dict ann_to_dict(py::handle self, py::handle ndigits);
py::object ann_from_dict(const DocOps& ops, py::handle cls, py::handle d);
py::object ann_eq(py::handle self, py::handle other);
py::dict image_to_dict(py::handle self);
py::object image_from_dict(const DocOps& ops, py::handle cls, py::handle d);

// MorlanImage(**fields) / MorlanAnnotation(**fields) through the module's current class, in C++
// when it is the package's own. Values in field order.
py::object make_image(const DocOps& ops, py::object* values);       // kImageFieldCount values
py::object make_annotation(const DocOps& ops, py::object* values);  // kAnnFieldCount values, normalised

// The annotation object's members, in file order, handed to `out` (a dict builder or a JSON
// writer), so to_dict and save share one definition of the layout:
//   out.value(key, obj)  a member holding a host value as stored
//   out.begin_points(); out.vertex(x, y, k) ...; out.end_points()   (x, y to be rounded to k places)
//   out.flag(key)        a member holding true
//   out.number(key, v, k)   a member holding the float v rounded to k places
template <typename Out>
void annotation_members(py::handle self, py::handle ndigits_obj, Out& out) {
  const Names& n = state().n;
  out.value(n.id, get(self, n.id));
  out.value(n.image_id, get(self, n.image_id));
  out.value(n.category_id, get(self, n.category_id));
  out.value(n.iscrowd, host::to_pyint(get(self, n.iscrowd)));

  hostjson::Ndigits nd(ndigits_obj);
  out.begin_points();
  hostjson::for_each_vertex(get(self, n.points), [&](double x, double y) {
    int64_t k = nd.get();
    out.vertex(x, y, k);
  });
  out.end_points();
  if (host::truth(get(self, n.occluded))) out.flag(n.occluded);
  py::object attrs = get(self, n.attributes);
  if (host::truth(attrs)) out.value(n.attributes, attrs);
  py::object parent = get(self, n.parent_annotation_id);
  if (!parent.is_none()) out.value(n.parent_annotation_id, parent);
  py::list ce = new_list(get(self, n.cut_ends));
  bool any = false;
  for (py::handle e : ce) any = any || host::truth(e);
  if (any) out.value(n.cut_ends, ce);
  py::object score = get(self, n.score);
  if (!score.is_none()) out.number(n.score, host::to_double(score), 5);
}

}  // namespace tavrel::lines

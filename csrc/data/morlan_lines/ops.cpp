/*
 * Decides, within one call, whether C++ code may stand in for something Python code can replace: a
 * module function, a record class or a method. The current object is compared by identity with the
 * one stored in State at load, and what was replaced is called through Python. Answers about
 * classes, methods, as_points and dedupe are kept in the DocOps, so it should not outlive the
 * call.
 */
#include "data/morlan_lines/ops.h"

#include "data/morlan_lines/records.h"
#include "data/morlan_lines/state.h"
#include "host/type_lookup.h"

namespace tavrel::lines {

RecordReader::RecordReader(const DocOps& ops, py::object cls, bool own, Build build)
    : ops_(ops), cls_(std::move(cls)), own_(own), build_(build) {
  // Looked up once for all records; an own class is read by build_ and needs no Python method.
  if (!own_) from_dict_ = cls_.attr("from_dict");
}

bool DocOps::as_points_native() const {
  if (as_points_native_ == kUnknown) as_points_native_ = state().as_points.native() ? kYes : kNo;
  return as_points_native_ == kYes;
}

py::object DocOps::as_points(py::handle value) const {
  if (as_points_native()) return native_as_points(value);
  return state().as_points.get()(value);
}

// `made` must already be what as_points would return, since the native path skips the conversion.
// A replaced as_points still gets to see it.
py::object DocOps::as_points_of_fresh(py::object made) const {
  if (as_points_native()) return made;
  return state().as_points.get()(made);
}

size_t DocOps::distinct_vertices(geom::PolyView p, py::handle points) const {
  State& s = state();
  if (dedupe_native_ == kUnknown) dedupe_native_ = s.dedupe.native() ? kYes : kNo;
  // The result is flat x, y pairs: 6 values are 3 vertices.
  if (dedupe_native_ == kYes) return geom::dedupe(p).size() / 2;
  return py::len(s.dedupe.get()(points));
}

py::object DocOps::version() const { return state().version.get(); }

bool DocOps::hosts_json(py::handle json) const {
  State& s = state();
  // Both tests are needed, as load can be replaced inside the original module.
  return json.ptr() == s.json_module.ptr() && py::object(json.attr("load")).ptr() == s.json_load.ptr();
}

py::object DocOps::current_class(Record r) const {
  py::object& cls = classes_[static_cast<int>(r)];
  if (!cls) cls = module_attr(r == Record::Image ? "MorlanImage" : "MorlanAnnotation");
  return cls;
}

bool DocOps::own_class(py::handle cls, Record r) const {
  State& s = state();
  return cls.ptr() == (r == Record::Image ? s.image_cls : s.ann_cls).ptr();
}

RecordReader DocOps::reader(Record r, RecordReader::Build build) const {
  py::object cls = current_class(r);
  // A subclass that inherits from_dict passes the method test alone, so the class is tested too.
  bool own = own_class(cls, r) && own_in(cls, r == Record::Image ? Method::ImageFromDict : Method::AnnFromDict);
  return RecordReader(*this, std::move(cls), own, build);
}

bool DocOps::own_in(py::handle type, Method m) const {
  int k = static_cast<int>(m);
  // One type is remembered per method, so a run of records of one class costs a single lookup.
  if (asked_[k].ptr() == type.ptr()) return answer_[k];
  State& s = state();
  const py::object* own = nullptr;
  const py::object* name = &s.n.to_dict;
  switch (m) {
    case Method::ImageToDict: own = &s.image_to_dict; break;
    case Method::AnnToDict: own = &s.ann_to_dict; break;
    case Method::DocToDict: own = &s.doc_to_dict; break;
    case Method::ImageFromDict: own = &s.image_from_dict, name = &s.n.from_dict; break;
    case Method::AnnFromDict: own = &s.ann_from_dict, name = &s.n.from_dict; break;
    case Method::DocCategoryName: own = &s.doc_category_name, name = &s.n.category_name; break;
    case Method::kCount: return false;
  }
  py::object found = host::class_member(type, *name);
  answer_[k] = found && found.ptr() == own->ptr();
  // Holding a reference keeps the type alive, so its address cannot pass to a new type and match
  // the old answer.
  asked_[k] = py::reinterpret_borrow<py::object>(type);
  return answer_[k];
}

py::object DocOps::image_dict(py::handle img) const {
  if (own_method(img, Method::ImageToDict)) return image_to_dict(img);
  return img.attr("to_dict")();
}

py::object DocOps::ann_dict(py::handle ann) const {
  if (own_method(ann, Method::AnnToDict)) return ann_to_dict(ann, py::int_(3));
  return ann.attr("to_dict")();
}

}  // namespace tavrel::lines

// The document module's choices between its C++ fast paths and what a caller put in their
// place: the names it binds at load (tavrel_morlan.geometry's as_points and dedupe,
// tavrel_morlan.__version__, the host's json), its record classes (the module's MorlanImage and
// MorlanAnnotation may be replaced) and the package's own methods (a subclass may override
// them). One DocOps is made when a public call begins; each choice is made the first time the
// call needs it and then holds for the rest of the call.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/geometry/polyline.h"

namespace tavrel::lines {
namespace py = pybind11;

enum class Record { Image, Annotation };
// The package's own methods whose overrides are honoured.
enum class Method { ImageToDict, ImageFromDict, AnnToDict, AnnFromDict, DocToDict, DocCategoryName, kCount };

class DocOps;

// How one call turns file objects into records of the module's current class: built in C++
// while that class and its from_dict are the package's own, through its from_dict otherwise.
class RecordReader {
 public:
  using Build = py::object (*)(const DocOps&, py::handle cls, py::handle d);
  RecordReader(const DocOps& ops, py::object cls, bool own, Build build);
  py::object read(py::handle d) const { return own_ ? build_(ops_, cls_, d) : from_dict_(d); }

 private:
  const DocOps& ops_;
  py::object cls_, from_dict_;
  bool own_;
  Build build_;
};

class DocOps {
 public:
  DocOps() = default;
  DocOps(const DocOps&) = delete;
  DocOps& operator=(const DocOps&) = delete;

  // as_points(value): a new (N, 2) float64 array.
  py::object as_points(py::handle value) const;
  // as_points of an (N, 2) float64 array this module has just made: the array itself while
  // as_points is the package's own (whose copy would change nothing).
  py::object as_points_of_fresh(py::object made) const;
  // len(dedupe(points)) for `points`, whose vertices are `p`.
  size_t distinct_vertices(geom::PolyView p, py::handle points) const;
  // tavrel_morlan.__version__ as the module holds it now.
  py::object version() const;
  // True while `json` (the module's json, as read now) and its load are the host's own.
  bool hosts_json(py::handle json) const;

  // The module's MorlanImage / MorlanAnnotation, read once per call.
  py::object current_class(Record r) const;
  // True when `cls` is the package's own class (not a subclass, not a replacement).
  bool own_class(py::handle cls, Record r) const;
  // Reads records from file objects with the module's current class.
  RecordReader reader(Record r, RecordReader::Build build) const;

  // True while type(obj).<m> is still the package's own method.
  bool own_method(py::handle obj, Method m) const { return own_in(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), m); }
  // True while `type` resolves <m> to the package's own method.
  bool own_in(py::handle type, Method m) const;
  // img.to_dict() and ann.to_dict(), in C++ while not overridden.
  py::object image_dict(py::handle img) const;
  py::object ann_dict(py::handle ann) const;

 private:
  bool as_points_native() const;

  enum Tri : int8_t { kUnknown = -1, kNo = 0, kYes = 1 };
  mutable Tri as_points_native_ = kUnknown, dedupe_native_ = kUnknown;
  mutable py::object classes_[2];
  // The last class asked about for each method and its answer: records of one class are the
  // common case, and the answer holds for the whole call.
  mutable py::object asked_[static_cast<int>(Method::kCount)];
  mutable bool answer_[static_cast<int>(Method::kCount)] = {};
};

}  // namespace tavrel::lines

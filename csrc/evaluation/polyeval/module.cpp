// tavrel_morlan.evaluation.polyeval: Chamfer average precision of polyline detections.
#include "evaluation/polyeval/context.h"

namespace tavrel::evaluation::polyeval {

Bound& bound() {
  static Bound* b = new Bound();  // bound once at load; never destroyed, as its references outlive the host
  return *b;
}

py::object field(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace tavrel::evaluation::polyeval

namespace pe = tavrel::evaluation::polyeval;
namespace host = tavrel::host;

TAVREL_MODULE(polyeval, m) {
  m.doc() = "Chamfer AP evaluation: records, distances, curves and the PolyevalEvaluator.";
  m.attr("dataclasses") = host::import_module("dataclasses");
  m.attr("np") = host::import_module("numpy");
  pe::Bound& b = pe::bound();
  for (auto [slot, text] : {std::pair{&b.points, "points"}, {&b.score, "score"}, {&b.category_id, "category_id"},
                            {&b.iscrowd, "iscrowd"}})
    if (!(*slot = PyUnicode_InternFromString(text))) throw pybind11::error_already_set();
  b.as_points.bind(m, "tavrel_morlan.geometry", "as_points");
  b.endpoint_error.bind(m, "tavrel_morlan.geometry", "endpoint_error");
  b.frechet_dir_invariant.bind(m, "tavrel_morlan.geometry", "frechet_dir_invariant");
  b.resample_dense.bind(m, "tavrel_morlan.geometry", "resample_dense");
  m.attr("LabelSpace") = host::import_name("tavrel_morlan.labelspace", "LabelSpace");
  pe::define_records(m);
  pe::define_numeric(m);
  pe::define_evaluator(m);
}

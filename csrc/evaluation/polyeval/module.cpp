// tavrel_morlan.evaluation.polyeval: Chamfer average precision of polyline detections.
#include "evaluation/polyeval/evaluator.h"
#include "evaluation/polyeval/numeric.h"
#include "evaluation/polyeval/records.h"
#include "evaluation/polyeval/state.h"

namespace pe = tavrel::evaluation::polyeval;
namespace host = tavrel::host;

// Fills State in place, in two ways: bind ties a name to the geometry module, while capture,
// called later inside the define functions, ties one to a function of this module.
TAVREL_MODULE(polyeval, m) {
  m.doc() = "Chamfer AP evaluation: records, distances, curves and the PolyevalEvaluator.";
  m.attr("dataclasses") = host::import_module("dataclasses");
  m.attr("np") = host::import_module("numpy");
  pe::State& b = pe::state();
  b.points = host::interned("points");
  b.score = host::interned("score");
  b.category_id = host::interned("category_id");
  b.iscrowd = host::interned("iscrowd");
  // Held as an object resolved once at load, so replacing numpy.array_equal afterwards does not
  // change record equality.
  b.array_equal = host::import_name("numpy", "array_equal");
  b.as_points.bind(m, "tavrel_morlan.geometry", "as_points");
  b.endpoint_error.bind(m, "tavrel_morlan.geometry", "endpoint_error");
  b.frechet_dir_invariant.bind(m, "tavrel_morlan.geometry", "frechet_dir_invariant");
  b.resample_dense.bind(m, "tavrel_morlan.geometry", "resample_dense");
  m.attr("LabelSpace") = host::import_name("tavrel_morlan.labelspace", "LabelSpace");
  // An EvalOps reads slots that define_records and define_numeric capture, so none may be made
  // before both have returned.
  pe::define_records(m);
  pe::define_numeric(m);
  pe::define_evaluator(m);
}

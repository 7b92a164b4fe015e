// The evaluation records PredLine and GTLine, their converters and the threshold text.
#include <cmath>

#include "core/eval/curves.h"
#include "evaluation/polyeval/ops.h"
#include "evaluation/polyeval/records.h"
#include "evaluation/polyeval/state.h"

namespace tavrel::evaluation::polyeval {

namespace {

// Field-wise equality with the vertex arrays compared by value (the generated comparison would
// ask an array for its truth value and fail).
py::object records_equal(py::handle self, py::handle other, const std::vector<const char*>& rest) {
  // The types must be identical, so comparing a record with an instance of a subclass also yields
  // NotImplemented and leaves the answer to the host.
  if (!py::type::handle_of(other).is(py::type::handle_of(self)))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::object a = self.attr("points"), b = other.attr("points");
  // A shared array counts as equal without a look at its values, so a record equals itself even
  // when its points hold NaN, which array_equal treats as unequal.
  if (!a.is(b)) {
    if (!host::truth(state().array_equal(a, b))) return py::bool_(false);
  }
  py::list mine, theirs;
  for (const char* name : rest) {
    mine.append(self.attr(name));
    theirs.append(other.attr(name));
  }
  // Tuple comparison: identity first, then ==, as the generated method does.
  return py::bool_(host::compare(py::tuple(mine), py::tuple(theirs)));
}

// Every element through the converter as the module holds it now (ours, or a replacement).
template <typename Convert>
py::list convert_all(py::handle anns, Convert&& convert) {
  py::list out;
  for (py::handle a : py::iter(anns)) out.append(convert(a));
  return out;
}
}  // namespace

py::object as_pred(py::handle x) {
  // An existing record, including one of a subclass, is passed through without a copy, so the
  // caller and the result share it.
  if (py::isinstance(x, state().pred_line)) return py::reinterpret_borrow<py::object>(x);
  // Only the score may be missing; reading points or category_id below raises when the attribute
  // is absent.
  std::optional<py::object> score = host::attr_if_present(x, "score");
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  py::object s = (!score || score->is_none()) ? py::object(py::float_(1.0)) : *score;
  // Calling the class runs its __post_init__, which does all the conversion, so the values are
  // handed over raw and bad points raise from there.
  return state().pred_line(points, cid, s);
}

py::object as_gt(py::handle x) {
  if (py::isinstance(x, state().gt_line)) return py::reinterpret_borrow<py::object>(x);
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  std::optional<py::object> crowd = host::attr_if_present(x, "iscrowd");
  // None needs no special case here, unlike for the score, because its truth value is already
  // False.
  bool c = crowd ? host::truth(*crowd) : false;
  return state().gt_line(points, cid, py::bool_(c));
}

// Six significant digits turn 0.30000000000000004 into '0.3' and 1234567 into '1.23457e+06'. The
// summary builds its keys from this text, so thresholds must differ within six digits to get
// separate keys.
std::string format_threshold(py::handle t) { return host::general_format(host::to_double(t), 6); }

// Builds both records in the same steps: a shell with the fields, then the methods, then
// finish_dataclass, and last the class is stored in State for the converters.
void define_records(py::module_ m) {
  // Field annotations are the types themselves: the record facility resolves text annotations
  // through sys.modules, where this module is not yet while it loads.
  py::object ndarray = py::module_::import("numpy").attr("ndarray");
  auto builtin = [](const char* name) { return py::object(py::module_::import("builtins").attr(name)); };
  const auto& grid = eval::recall_grid();
  // The published array is a copy, so writing to RECALL_GRID from the host does not alter the grid
  // in the core.
  py::array_t<double> g(static_cast<py::ssize_t>(grid.size()));
  std::copy(grid.begin(), grid.end(), g.mutable_data());
  m.attr("RECALL_GRID") = g;

  // The field order is also the order of the constructor arguments, and as_pred passes its three
  // values by position. score has no default here, which is why as_pred fills in 1.0 itself.
  py::object pred = host::make_dataclass_shell(m, "PredLine", {{"points", ndarray, {}, {}},
                                                {"category_id", builtin("int"), {}, {}},
                                                {"score", builtin("float"), {}, {}}});
  // Added before finish_dataclass on purpose: a Python dataclass calls __post_init__ only if the
  // class has it when it is processed, and it keeps an __eq__ that is already defined.
  host::def_method(pred, "__post_init__", [](py::object self) {
    // The EvalOps is made per record, so a replaced as_points takes effect for the next record
    // built, whether by a converter or by a direct call.
    self.attr("points") = EvalOps().as_points(self.attr("points"));
    self.attr("category_id") = host::to_pyint(self.attr("category_id"));
    self.attr("score") = host::to_pyfloat(self.attr("score"));
  }, "points through as_points into a new (N, 2) float64 array, category_id through int(), score\n"
     "through float().");
  host::def_method(pred, "__eq__", [](py::object self, py::object other) {
    return records_equal(self, other, {"category_id", "score"});
  }, py::arg("other"), "Equal fields, the points compared by value; NotImplemented for another type.");
  pred = host::finish_dataclass(m, pred);
  pred.attr("__doc__") = py::str("One predicted polyline: (N, 2) points in image pixels, its category id and score.");
  // as_pred tests against and calls this stored class, so rebinding the module's PredLine name
  // does not change what it returns.
  state().pred_line = pred;

  // iscrowd has a default, so it must stay the last field: a dataclass rejects a field without a
  // default after one that has it.
  py::object gt = host::make_dataclass_shell(m, "GTLine", {{"points", ndarray, {}, {}},
                                            {"category_id", builtin("int"), {}, {}},
                                            {"iscrowd", builtin("bool"), py::bool_(false), {}}});
  host::def_method(gt, "__post_init__", [](py::object self) {
    self.attr("points") = EvalOps().as_points(self.attr("points"));
    self.attr("category_id") = host::to_pyint(self.attr("category_id"));
    // Goes through the truth value, so 0 and 1 from annotation data become real bools and compare
    // and print alike.
    self.attr("iscrowd") = py::bool_(host::truth(self.attr("iscrowd")));
  }, "points through as_points into a new (N, 2) float64 array, category_id through int(), iscrowd\n"
     "through bool().");
  host::def_method(gt, "__eq__", [](py::object self, py::object other) {
    return records_equal(self, other, {"category_id", "iscrowd"});
  }, py::arg("other"), "Equal fields, the points compared by value; NotImplemented for another type.");
  gt = host::finish_dataclass(m, gt);
  gt.attr("__doc__") = py::str("One ground-truth polyline: (N, 2) points in image pixels, its category id and crowd flag.");
  state().gt_line = gt;

  m.def("as_pred", [](py::object x) { return as_pred(x); }, py::arg("x"),
        "x itself when it is a PredLine, else a new PredLine from x.points ((N, 2) polyline-like),\n"
        "x.category_id and x.score (a missing or None score counts as 1.0).");
  state().as_pred.capture(m, "as_pred");
  m.def("as_gt", [](py::object x) { return as_gt(x); }, py::arg("x"),
        "x itself when it is a GTLine, else a new GTLine from x.points ((N, 2) polyline-like),\n"
        "x.category_id and x.iscrowd (missing counts as False).");
  state().as_gt.capture(m, "as_gt");

  m.def("preds_from_annotations", [](py::object anns) {
          // One EvalOps serves the whole list, so the choice of as_pred is made at the first
          // element and holds for the rest, even if the name is rebound midway.
          EvalOps ops;
          return convert_all(anns, [&](py::handle a) { return ops.as_pred(a); }); },
        py::arg("anns"), "A new list holding as_pred of every element of the iterable anns, in order.");
  m.def("gts_from_annotations", [](py::object anns) {
          EvalOps ops;
          return convert_all(anns, [&](py::handle a) { return ops.as_gt(a); }); },
        py::arg("anns"), "A new list holding as_gt of every element of the iterable anns, in order.");
  m.def("format_threshold", [](host::FloatArg t) { return format_threshold(t); }, py::arg("t"),
        "The threshold float(t) as the summary keys spell it: the general printf format with six\n"
        "significant digits (5.0 gives '5', 2.25 gives '2.25').");
  state().format_threshold.capture(m, "format_threshold");
}

}  // namespace tavrel::evaluation::polyeval

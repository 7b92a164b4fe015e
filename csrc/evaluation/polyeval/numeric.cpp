// Dense resampling, the Chamfer matrix, curves, AP and the small statistics.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/eval/chamfer.h"
#include "core/eval/curves.h"
#include "core/eval/pairwise.h"
#include "core/geometry/polyline.h"
#include "evaluation/polyeval/numeric.h"
#include "evaluation/polyeval/ops.h"
#include "evaluation/polyeval/state.h"
#include "core/interrupt/interrupt.h"
#include "host/contiguous.h"
#include "host/interrupt.h"

namespace tavrel::evaluation::polyeval {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using F64 = py::array_t<double, py::array::c_style>;

py::module_ numpy() { return py::module_::import("numpy"); }

// The result is C-contiguous float64, which lets the callers below walk data() as one flat run of
// size() values.
F64 f64(py::handle v) { return host::as_f64(v); }

}  // namespace

// Shared with EvalOps::resample_line, so a line of the wrong shape and a line of the wrong length
// give the same text.
void raise_unequal_shapes() { host::raise_value_error("all input arrays must have the same shape"); }

Stack dense_stack(const EvalOps& ops, py::handle lines, py::handle n_samples) {
  Stack out;
  out.lines = host::length(lines);
  if (out.lines == 0) return out;
  bool first = true;
  size_t seen = 0;
  out.resampled_here = true;
  host::Points holder;  // one for every line: making an empty array is not free
  interrupt::loop();
  for (py::handle line : py::iter(lines)) {
    EvalOps::Resampled r = ops.resample_line(line, n_samples, out.lines, holder);
    if (!r.here) out.resampled_here = false;
    const geom::Coords& xy = r.xy;
    size_t samples = xy.size() / 2;
    if (first) {
      out.samples = samples;
      out.xy.reserve(out.lines * samples * 2);
      first = false;
    } else if (samples != out.samples) {
      raise_unequal_shapes();
    }
    out.xy.insert(out.xy.end(), xy.begin(), xy.end());
    ++seen;
    interrupt::tick();
  }
  out.lines = seen;
  return out;
}

Stack stack_from_array(py::handle a, const char* what) {
  F64 arr = f64(a);
  Stack s;
  s.lines = static_cast<size_t>(arr.shape(0));
  if (s.lines == 0) return s;
  if (arr.ndim() != 3 || arr.shape(2) != 2)
    host::raise_value_error(std::string(what) + " must be an (L, S, 2) sample stack, got shape " +
                            host::array_shape(arr));
  s.samples = static_cast<size_t>(arr.shape(1));
  s.xy.assign(arr.data(), arr.data() + arr.size());
  return s;
}

// Passes n_samples to NumPy unconverted, so np.zeros itself rejects a negative or fractional
// count.
py::object empty_stack(py::handle n_samples) {
  return numpy().attr("zeros")(py::make_tuple(0, n_samples, 2), py::arg("dtype") = numpy().attr("float64"));
}

py::array stack_to_array(const Stack& s) {
  py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(s.lines),
                                                   static_cast<py::ssize_t>(s.samples), 2});
  // The byte count comes from xy and the room from the dimensions, so the copy relies on xy.size()
  // being lines * samples * 2. A stack with no samples has nothing to copy.
  if (!s.xy.empty()) std::memcpy(out.mutable_data(), s.xy.data(), s.xy.size() * sizeof(double));
  return out;
}

// A nearest sample does not exist when a line has no samples, so two stacks with lines raise
// NumPy's message for a minimum over nothing. If either side has no lines there are no pairs, and
// nothing is raised.
void check_chamfer_inputs(const Stack& a, const Stack& b) {
  if (a.lines > 0 && b.lines > 0 && (a.samples == 0 || b.samples == 0))
    host::raise_value_error("zero-size array to reduction operation minimum which has no identity");
}

double nanmean(const std::vector<double>& v) { return eval::numpy_mean(v.data(), v.size()); }
double nanmedian(const std::vector<double>& v) { return eval::numpy_median(v); }

// With tp 6, fp 2 and n_gt 12 the precision is 0.75, the recall 0.5 and F1 0.75 / 1.25 = 0.6.
py::tuple prf(py::handle tp, py::handle fp, py::handle n_gt) {
  // Host arithmetic on the counts, as the host's num / den would give it.
  auto ratio = [](py::handle num, py::handle den) -> double {
    // Tested before dividing, so having no predictions (tp + fp = 0) or no ground truth gives NaN
    // instead of a host ZeroDivisionError.
    if (!host::compare(den, 0, Py_GT)) return kNaN;
    return host::to_double(py::reinterpret_borrow<py::object>(num) / py::reinterpret_borrow<py::object>(den));
  };
  double precision = ratio(tp, py::reinterpret_borrow<py::object>(tp) + py::reinterpret_borrow<py::object>(fp));
  double recall = ratio(tp, n_gt);
  double f1;
  // An undefined ratio makes F1 undefined too, while two ratios of 0.0 give 0.0 rather than
  // dividing zero by zero.
  if (std::isnan(precision) || std::isnan(recall)) f1 = kNaN;
  else if (precision + recall > 0.0) f1 = 2.0 * precision * recall / (precision + recall);
  else f1 = 0.0;
  return py::make_tuple(precision, recall, f1);
}

std::vector<double> doubles(py::handle values) {
  std::vector<double> out;
  interrupt::loop();
  for (py::handle v : py::iter(values)) {
    out.push_back(host::to_double(v));
    interrupt::tick();
  }
  return out;
}

std::vector<uint8_t> flags(py::handle values) {
  std::vector<uint8_t> out;
  interrupt::loop();
  for (py::handle v : py::iter(values)) {
    out.push_back(host::truth(v));
    interrupt::tick();
  }
  return out;
}

void define_numeric(py::module_ m) {
  using host::ArrayArg;
  using host::FloatArg;
  using host::IntArg;
  m.def("dense_stack", [](py::object lines, IntArg n_samples) {
        host::SignalWatch watch;
        Stack s = dense_stack(EvalOps(), lines, n_samples);
        return ArrayArg(s.lines == 0 ? empty_stack(n_samples) : py::object(stack_to_array(s))); },
        py::arg("lines"), py::arg("n_samples"),
        "Every line of lines (L polylines, each (N, 2)) resampled with resample_dense to n_samples\n"
        "points evenly spaced by arc length, stacked: (L, n_samples, 2) float64; (0, n_samples, 2)\n"
        "for no lines. Lines that resample to different lengths raise ValueError.");
  state().dense_stack.capture(m, "dense_stack");

  m.def("chamfer_matrix", [](ArrayArg a, ArrayArg b) {
        host::SignalWatch watch;
        Stack sa = stack_from_array(a, "a"), sb = stack_from_array(b, "b");
        py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(sa.lines),
                                                         static_cast<py::ssize_t>(sb.lines)});
        double* d = out.mutable_data();
        if (sa.lines == 0 || sb.lines == 0) return out;
        check_chamfer_inputs(sa, sb);
        {
          py::gil_scoped_release unlocked;
          eval::SampleStack A(sa.xy.data(), sa.lines, sa.samples), B(sb.xy.data(), sb.lines, sb.samples);
          eval::chamfer_matrix(A, B, d);
        }
        return out; },
        py::arg("a"), py::arg("b"),
        "Symmetric mean Chamfer distances between the lines of two sample stacks a (P, S, 2) and\n"
        "b (G, T, 2): entry (i, j) is the mean of line a[i]'s mean distance to its nearest sample of\n"
        "b[j] and b[j]'s to a[i]. Returns (P, G) float64; no work when either stack is empty.");
  state().chamfer_matrix.capture(m, "chamfer_matrix");

  m.def("pr_curve", [](ArrayArg scores, ArrayArg tps, FloatArg n_gt) {
        F64 s = f64(scores);
        py::array_t<bool, py::array::c_style> t = host::as_bool(tps);
        size_t n = static_cast<size_t>(s.size());
        if (n == 0) return py::make_tuple(py::array_t<double>(0), py::array_t<double>(0));
        if (static_cast<size_t>(t.size()) != n)
          host::raise_value_error("scores and tps must have the same length, got " + std::to_string(n) +
                                  " and " + std::to_string(t.size()));
        double g = host::to_double(n_gt);
        eval::Curve c = eval::pr_curve(s.data(), reinterpret_cast<const uint8_t*>(t.data()), n, g > 0 ? g : 0.0);
        return py::make_tuple(host::to_array(c.precision), host::to_array(c.recall)); },
        py::arg("scores"), py::arg("tps"), py::arg("n_gt"),
        "Precision and recall after each record of scores (N,) and true-positive flags tps (N,),\n"
        "taken in descending-score order (stable; NaN scores last), against n_gt ground-truth lines.\n"
        "Returns (precision, recall), two (N,) float64 arrays; recall is all zeros when n_gt <= 0.");
  state().pr_curve.capture(m, "pr_curve");

  m.def("interpolated_ap", [](ArrayArg precision, ArrayArg recall) {
        F64 p = f64(precision), r = f64(recall);
        return eval::interpolated_ap(p.data(), static_cast<size_t>(p.size()), r.data(), static_cast<size_t>(r.size())); },
        py::arg("precision"), py::arg("recall"),
        "101-point interpolated average precision of a curve, precision (N,) and ascending recall\n"
        "(N,): the mean over RECALL_GRID of the best precision at or after the first point reaching\n"
        "each level (0 where none does). A float; 0.0 for an empty curve.");
  state().interpolated_ap.capture(m, "interpolated_ap");

  auto values = [](py::handle v) {
    F64 a = f64(v);
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  m.def("_nanmean", [values](ArrayArg v) { return nanmean(values(v)); }, py::arg("values"),
        "The mean of values (any shape) as np.mean gives it: NaN for none, or when one is NaN.");
  state().nanmean.capture(m, "_nanmean");
  m.def("_nanmedian", [values](ArrayArg v) { return nanmedian(values(v)); }, py::arg("values"),
        "The median of values (any shape) as np.median gives it: NaN for none, or when one is NaN.");
  state().nanmedian.capture(m, "_nanmedian");
  m.def("_prf", [](IntArg tp, IntArg fp, IntArg n_gt) { return prf(tp, fp, n_gt); },
        py::arg("tp"), py::arg("fp"), py::arg("n_gt"),
        "(precision, recall, F1) floats from the counts of true and false positives and of ground\n"
        "truth: tp / (tp + fp), tp / n_gt and their harmonic mean; NaN where a count is not positive.");
  state().prf.capture(m, "_prf");
}

}  // namespace tavrel::evaluation::polyeval

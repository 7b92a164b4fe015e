#include "evaluation/polyeval/ops.h"

#include <algorithm>

#include "core/eval/curves.h"
#include "evaluation/polyeval/records.h"
#include "evaluation/polyeval/state.h"
#include "host/contiguous.h"

namespace tavrel::evaluation::polyeval {

namespace {

using F64 = py::array_t<double, py::array::c_style>;

py::list to_list(const std::vector<double>& v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

// The stack held in C++: the native one itself, or `holder` filled from a replacement's array.
const Stack& as_stack(const Stacks& s, Stack& holder, const char* what) {
  // A native stack is returned by reference without a copy, so both s and holder must outlive the
  // result.
  if (s.native) return s.s;
  holder = stack_from_array(s.array, what);
  return holder;
}

// A native stack with lines is copied into a new array on each call. An empty one uses the array
// that stack() prepared, since its Stack has no sample count to build the shape from.
py::object as_array(const Stacks& s) {
  return s.native && s.array.is_none() ? py::object(stack_to_array(s.s)) : s.array;
}

}  // namespace

// The cached pointer aims either into stacks or at this object's own holder. A PredSide must
// therefore stay where it is after the first call, and the Stacks it refers to must outlive it.
const Stack& PredSide::get() {
  if (!stack) stack = &as_stack(stacks, holder, "a");
  return *stack;
}

const eval::SampleStack& PredSide::rows() {
  if (!split) split = std::make_unique<eval::SampleStack>(get().xy.data(), get().lines, get().samples);
  return *split;
}

// ---- the names ----------------------------------------------------------------------------

EvalOps::EvalOps() {
  const State& s = state();
  // The order must match enum Name, since native() and current() index names_ by it; two swapped
  // entries would call the wrong function. A new name needs its entry at the same position in both
  // lists.
  const host::LateBound* bound[kCount] = {
      &s.as_points, &s.as_pred, &s.as_gt, &s.resample_dense, &s.dense_stack, &s.chamfer_matrix,
      &s.endpoint_error, &s.frechet_dir_invariant, &s.pr_curve, &s.interpolated_ap, &s.nanmean,
      &s.nanmedian, &s.prf, &s.format_threshold};
  for (int n = 0; n < kCount; ++n) names_[n] = host::LateChoice(*bound[n]);
}

// ---- records --------------------------------------------------------------------------------

py::object EvalOps::as_points(py::handle value) const {
  if (native(kAsPoints)) return host::as_points(value);
  return current(kAsPoints)(value);
}

py::object EvalOps::as_pred(py::handle x) const {
  if (native(kAsPred)) return polyeval::as_pred(x);
  return current(kAsPred)(x);
}

py::object EvalOps::as_gt(py::handle x) const {
  if (native(kAsGt)) return polyeval::as_gt(x);
  return current(kAsGt)(x);
}

// ---- stacks and distances -------------------------------------------------------------------

EvalOps::Resampled EvalOps::resample_line(py::handle line, py::handle n_samples, size_t lines,
                                          host::Points& holder) const {
  if (native(kResampleDense)) {
    geom::PolyView p = host::polyline_view(line, holder);
    host::Count k = host::to_count(n_samples);
    geom::Coords xy;
    // An empty polyline or a count that is not positive leaves xy empty, so the line has zero
    // samples. The unit size covers the whole stack: for 50 lines it is 16 * 50 = 800 bytes per
    // sample.
    if (p.n > 0 && k.n > 0)
      xy = host::allocating("n_samples", k, 2 * sizeof(double) * lines, [&] { return geom::resample_dense(p, k.n); });
    return {std::move(xy), true};
  }
  py::array r = host::as_f64(current(kResampleDense)(line, n_samples));
  // Checks only for (k, 2); whether k agrees between lines is checked by dense_stack, against the
  // first line.
  if (r.ndim() != 2 || r.shape(1) != 2) raise_unequal_shapes();
  const double* d = static_cast<const double*>(r.data());
  return {geom::Coords(d, d + r.size()), false};
}

Stacks EvalOps::stack(const py::list& lines, py::handle n_samples) const {
  // The replacement's result is kept unchecked here; its shape is tested in stack_from_array if
  // the native kernel comes to read it.
  if (!native(kDenseStack)) return {false, Stack{}, current(kDenseStack)(lines, n_samples)};
  Stack s = dense_stack(*this, lines, n_samples);
  // An empty side keeps the shape the module function gives it, for a replaced kernel.
  py::object array = s.lines == 0 ? empty_stack(n_samples) : py::none();
  return {true, std::move(s), array};
}

void EvalOps::chamfer_rows(PredSide& pred, const Stacks& other, const std::vector<size_t>& rows, double px,
                           double limit, std::vector<double>& out, size_t cols) const {
  if (rows.empty()) return;
  if (native(kChamferMatrix)) {
    if (cols == 0) return;
    Stack holder;
    const Stack& a = pred.get();
    const Stack& b = as_stack(other, holder, "b");
    if (a.lines == 0 || b.lines == 0) return;
    check_chamfer_inputs(a, b);
    if (a.lines != rows.size() || b.lines != cols)
      host::raise_value_error("chamfer matrix does not match the lines it was given");
    const eval::SampleStack& A = pred.rows();
    {
      py::gil_scoped_release unlocked;
      eval::SampleStack B(b.xy.data(), b.lines, b.samples);
      eval::chamfer_matrix_scaled(A, B, px, limit, out.data(), rows.data());
    }
    return;
  }
  F64 m = host::as_f64(current(kChamferMatrix)(as_array(pred.stacks), as_array(other)));
  if (m.ndim() != 2 || static_cast<size_t>(m.shape(0)) != rows.size() || static_cast<size_t>(m.shape(1)) != cols)
    host::raise_value_error("chamfer_matrix returned shape " +
                            host::array_shape(m) +
                            " for " + std::to_string(rows.size()) + " by " + std::to_string(cols) + " lines");
  const double* d = m.data();
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t j = 0; j < cols; ++j) out[rows[r] * cols + j] = d[r * cols + j] * px;
}

py::object EvalOps::endpoint_error(py::handle pred, py::handle gt, double px, host::Points& ha,
                                   host::Points& hb) const {
  if (native(kEndpointError))
    return py::float_(geom::endpoint_error(host::polyline_view(pred, ha), host::polyline_view(gt, hb)) * px);
  // Multiplied as host objects, so the product has whatever type the replacement's value gives.
  return current(kEndpointError)(pred, gt) * py::float_(px);
}

py::object EvalOps::frechet(py::handle pred, py::handle gt, py::handle n_samples, double px, host::Points& ha,
                            host::Points& hb, const double* pred_rows, const double* gt_rows, size_t rows) const {
  if (native(kFrechet)) {
    geom::PolyView pa = host::polyline_view(pred, ha), pb = host::polyline_view(gt, hb);
    host::Count n = host::to_count(n_samples);
    // Rows at hand can replace resampling only at the same sample count: 100-sample rows are
    // dropped when n_samples is 64, and the kernel gets null pointers with the two views.
    if (static_cast<int64_t>(rows) != n.n) pred_rows = gt_rows = nullptr;
    return py::float_(host::allocating("frechet_samples", n, geom::kFrechetSampleBytes, [&] {
             return geom::frechet_dir_invariant(pa, pb, n.n, pred_rows, gt_rows);
           }) * px);
  }
  return current(kFrechet)(pred, gt, py::arg("n_samples") = n_samples) * py::float_(px);
}

// ---- summary --------------------------------------------------------------------------------

std::pair<double, double> EvalOps::ap_ar(py::handle scores, py::handle tps, py::handle n_gt) const {
  // Both names must be native, because the curve passes between them as C++ vectors. If either is
  // replaced, both are called through the host with arrays.
  if (native(kPrCurve) && native(kInterpolatedAp)) {
    std::vector<double> s = doubles(scores);
    std::vector<uint8_t> b = flags(tps);
    double g = host::to_double(n_gt);
    eval::Curve c = eval::pr_curve(s.data(), b.data(), s.size(), g > 0 ? g : 0.0);
    double ap = eval::interpolated_ap(c.precision.data(), c.precision.size(), c.recall.data(), c.recall.size());
    // Recall accumulates over the records, so its last entry is the recall over all of them: 3
    // matches against 4 ground-truth lines give 0.75.
    return {ap, c.recall.empty() ? 0.0 : c.recall.back()};
  }
  py::module_ np = py::module_::import("numpy");
  py::object S = np.attr("asarray")(scores, py::arg("dtype") = np.attr("float64"));
  py::object B = np.attr("asarray")(tps, py::arg("dtype") = np.attr("bool_"));
  py::tuple curve = py::tuple(current(kPrCurve)(S, B, n_gt));
  py::object recall = curve[1];
  double ap = host::to_double(current(kInterpolatedAp)(curve[0], recall));
  // The length is tested first because indexing an empty array with -1 raises.
  double ar = host::length(recall) > 0 ? host::to_double(recall[py::int_(-1)]) : 0.0;
  return {ap, ar};
}

double EvalOps::nanmean(const std::vector<double>& v) const {
  if (native(kNanmean)) return polyeval::nanmean(v);
  // A replacement receives a plain list of floats, not an array.
  return host::to_double(current(kNanmean)(to_list(v)));
}

double EvalOps::nanmedian(const std::vector<double>& v) const {
  if (native(kNanmedian)) return polyeval::nanmedian(v);
  return host::to_double(current(kNanmedian)(to_list(v)));
}

py::tuple EvalOps::prf(py::handle tp, py::handle fp, py::handle n_gt) const {
  if (native(kPrf)) return polyeval::prf(tp, fp, n_gt);
  // A list result is accepted and turned into a tuple; summarize reads entries 0 to 2, so a
  // replacement must supply three.
  return py::tuple(current(kPrf)(tp, fp, n_gt));
}

std::string EvalOps::threshold_text(py::handle t) const {
  if (native(kFormatThreshold)) return format_threshold(t);
  return host::to_str(current(kFormatThreshold)(t));
}

}  // namespace tavrel::evaluation::polyeval

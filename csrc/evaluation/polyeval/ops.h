// The module's late-bound names as one set of operations: each calls the C++ core while the name
// is still the module's own (or the geometry module's, as bound at load), and the name's current
// value otherwise, converting what it returns. An EvalOps is made at the start of every public
// call and passed down; it reads each name once, when the call first needs it.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/eval/chamfer.h"
#include "core/geometry/polyline.h"
#include "evaluation/polyeval/numeric.h"
#include "host/host.h"

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;

// One side's sample stack as the module's dense_stack gives it: held in C++ while dense_stack
// is the module's own, else the array its replacement returned.
struct Stacks {
  bool native;
  Stack s;
  py::object array;  // the host array: a replacement's, or the (0, S, 2) of an empty native side
};

// The prediction side of a class, split into rows once for both of its kernels.
struct PredSide {
  const Stacks& stacks;
  Stack holder;
  const Stack* stack = nullptr;
  std::unique_ptr<eval::SampleStack> split;
  const Stack& get();
  const eval::SampleStack& rows();
};

class EvalOps {
 public:
  EvalOps();

  // ---- records ----
  py::object as_points(py::handle value) const;
  py::object as_pred(py::handle x) const;
  py::object as_gt(py::handle x) const;

  // ---- stacks and distances ----
  // One line of dense_stack at n_samples points (of `lines` in the stack; the allocation check
  // counts them all); `here` tells whether the native resampler made it.
  struct Resampled {
    geom::Coords xy;
    bool here;
  };
  Resampled resample_line(py::handle line, py::handle n_samples, size_t lines, host::Points& holder) const;
  Stacks stack(const py::list& lines, py::handle n_samples) const;
  // rows of `out` (P x cols) selected by `rows` <- chamfer_matrix(pred, other) * px; the native
  // kernel may skip pairs farther apart than `limit`, which can never match.
  void chamfer_rows(PredSide& pred, const Stacks& other, const std::vector<size_t>& rows, double px,
                    double limit, std::vector<double>& out, size_t cols) const;
  // The distances of a true positive scaled by px, as host values. ha / hb hold the views of
  // both polylines for both distances; pred_rows / gt_rows are the pair's rows of `rows`-sample
  // stacks from the native resampler, when at hand, so that Frechet need not resample them.
  py::object endpoint_error(py::handle pred, py::handle gt, double px, host::Points& ha, host::Points& hb) const;
  py::object frechet(py::handle pred, py::handle gt, py::handle n_samples, double px, host::Points& ha,
                     host::Points& hb, const double* pred_rows, const double* gt_rows, size_t rows) const;

  // ---- summary ----
  // (AP, AR) of one class and threshold with n_gt > 0, from its records' scores and flags.
  std::pair<double, double> ap_ar(py::handle scores, py::handle tps, py::handle n_gt) const;
  double nanmean(const std::vector<double>& v) const;
  double nanmedian(const std::vector<double>& v) const;
  py::tuple prf(py::handle tp, py::handle fp, py::handle n_gt) const;
  std::string threshold_text(py::handle t) const;

 private:
  enum Name {
    kAsPoints, kAsPred, kAsGt, kResampleDense, kDenseStack, kChamferMatrix, kEndpointError,
    kFrechet, kPrCurve, kInterpolatedAp, kNanmean, kNanmedian, kPrf, kFormatThreshold, kCount
  };
  bool native(Name n) const { return names_[n].native(); }
  py::object current(Name n) const { return names_[n].get(); }
  std::array<host::LateChoice, kCount> names_;
};

}  // namespace tavrel::evaluation::polyeval

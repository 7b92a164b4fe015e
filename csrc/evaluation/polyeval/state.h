// The polyeval module's state: the names bound at load, the module's own functions and classes
// (each read at call time through its attribute) and the record attribute names.
#pragma once
#include <pybind11/pybind11.h>

#include "host/host.h"

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;

struct State {
  host::LateBound as_points, endpoint_error, frechet_dir_invariant, resample_dense;
  host::LateBound as_pred, as_gt, format_threshold, dense_stack, chamfer_matrix, pr_curve,
      interpolated_ap, nanmean, nanmedian, prf;
  py::object pred_line, gt_line, evaluator;  // the classes as defined at load
  py::object array_equal;                     // numpy.array_equal, for record equality
  // Record attribute names, made once at load: the per-record reads need not build the text.
  py::object points, score, category_id, iscrowd;
};
// Made at load and never destroyed: its references outlive the host's finalisation.
State& state();

}  // namespace tavrel::evaluation::polyeval

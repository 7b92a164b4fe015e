// What the polyeval translation units share: the names bound at load and the module's own
// functions and classes, each read at call time through its attribute.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "host/host.h"

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;
using tavrel::host::compare;
using tavrel::host::contains;
using tavrel::host::length;

struct Bound {
  host::LateBound as_points, endpoint_error, frechet_dir_invariant, resample_dense;
  host::LateBound as_pred, as_gt, format_threshold, dense_stack, chamfer_matrix, pr_curve,
      interpolated_ap, nanmean, nanmedian, prf;
  PyObject* pred_line = nullptr;  // the classes as defined at load (strong references)
  PyObject* gt_line = nullptr;
  PyObject* evaluator = nullptr;
  // Record attribute names, made once at load: the per-record reads need not build the text.
  PyObject* points = nullptr;
  PyObject* score = nullptr;
  PyObject* category_id = nullptr;
  PyObject* iscrowd = nullptr;
};
Bound& bound();
// obj.<name> for one of the names above; errors as the host raises them.
py::object field(py::handle obj, PyObject* name);

// A sample stack held in C++: lines x samples x (x, y), row-major.
struct Stack {
  size_t lines = 0, samples = 0;
  std::vector<double> xy;
  bool resampled_here = false;  // every line by the native resampler
};

// Definitions, in load order.
void define_records(py::module_ m);   // RECALL_GRID .. format_threshold
void define_numeric(py::module_ m);   // dense_stack .. _prf
void define_evaluator(py::module_ m); // PolyevalEvaluator (matching and summary)

// C++ bodies shared between the module functions and the evaluator's direct path.
py::object as_pred(py::handle x);
py::object as_gt(py::handle x);
std::string format_threshold(py::handle t);
Stack dense_stack(py::handle lines, py::handle n_samples);  // as the module function
Stack stack_from_array(py::handle a, const char* what);     // a (L, S, 2) array-like
py::array stack_to_array(const Stack& s);
py::object empty_stack(py::handle n_samples);              // float64 zeros (0, n_samples, 2)
// The (P, G) Chamfer matrix of two stacks; errors as the module function gives them.
void check_chamfer_inputs(const Stack& a, const Stack& b);
double nanmean(const std::vector<double>& v);
double nanmedian(const std::vector<double>& v);
py::tuple prf(py::handle tp, py::handle fp, py::handle n_gt);

// The evaluator's summary and raw counts.
void define_summary(py::object cls);

}  // namespace tavrel::evaluation::polyeval

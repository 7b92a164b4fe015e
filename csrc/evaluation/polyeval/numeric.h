// Dense resampling, sample stacks, the Chamfer matrix, curves, AP and the small statistics.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace tavrel::evaluation::polyeval {
namespace py = pybind11;

class EvalOps;

void define_numeric(py::module_ m);  // dense_stack .. _prf, in load order

// A sample stack held in C++: lines x samples x (x, y), row-major.
struct Stack {
  size_t lines = 0, samples = 0;
  std::vector<double> xy;
  bool resampled_here = false;  // every line by the native resampler
};

Stack dense_stack(const EvalOps& ops, py::handle lines, py::handle n_samples);  // as the module function
[[noreturn]] void raise_unequal_shapes();  // NumPy's text for stacking arrays of different shapes
Stack stack_from_array(py::handle a, const char* what);     // a (L, S, 2) array-like
py::array stack_to_array(const Stack& s);
py::object empty_stack(py::handle n_samples);              // float64 zeros (0, n_samples, 2)
// The errors the module's chamfer_matrix gives for two stacks.
void check_chamfer_inputs(const Stack& a, const Stack& b);
double nanmean(const std::vector<double>& v);
double nanmedian(const std::vector<double>& v);
py::tuple prf(py::handle tp, py::handle fp, py::handle n_gt);
// The values of a host iterable as float() and bool() read them.
std::vector<double> doubles(py::handle values);
std::vector<uint8_t> flags(py::handle values);

}  // namespace tavrel::evaluation::polyeval

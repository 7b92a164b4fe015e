// Text of values as the host prints them, for error messages and metric keys.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::host {
namespace py = pybind11;

std::string repr(py::handle v);                            // repr(v)
std::string float_repr(double v);                          // repr(float): 0.1, 1e-05, nan, inf, 640.0
std::string general_format(double v, int precision = 6);   // "%g"-style with the host's nan/inf
std::string shape_tuple(const std::vector<int64_t>& dims); // (2, 900, 4), (5,), ()
std::string str_list_repr(const std::vector<std::string>& items);  // ['a', 'b'] with repr quoting
std::string sorted_str_list_repr(std::vector<std::string> items);  // sorted, then as above

}  // namespace tavrel::host

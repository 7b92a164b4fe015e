// Conversions of caller values with the host language's own semantics (int(), float(), str(),
// truth value), never pybind11's strict casters: a numpy scalar, a bool or a str of digits
// converts exactly as the host would convert it, and a failure raises the host's own error.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::host {
namespace py = pybind11;

py::int_ to_pyint(py::handle v);        // int(v)
int64_t to_int64(py::handle v);         // int(v), OverflowError outside int64
double to_double(py::handle v);         // float(v)
std::string to_str(py::handle v);       // str(v)
bool truth(py::handle v);               // bool(v)
py::float_ to_pyfloat(py::handle v);    // float(v) as a host object
int64_t floor_div(int64_t a, int64_t b);  // a // b; ZeroDivisionError for b == 0, as the host
py::list to_list(py::handle v);         // list(v): always a new list
py::tuple to_tuple(py::handle v);       // tuple(v): v itself when it is exactly a tuple
// operator.index(v) for a value that declares __index__ (an int, a bool, a NumPy integer);
// nullopt for any other value. An __index__ that fails raises its own error.
std::optional<py::int_> index_if_integer(py::handle v);

// `a, b, ... = value`: exactly n items, read as the host reads them (at most n + 1), with the
// host's messages for a non-iterable value and for a wrong count.
std::vector<py::object> unpack(py::handle value, size_t n);
// `a, b = value`, with no iterator for the common case of an exact 2-tuple.
std::pair<py::object, py::object> unpack_pair(py::handle value);

}  // namespace tavrel::host

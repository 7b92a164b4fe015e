// NumPy arrays for polylines: (N, 2) float64, C-contiguous.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/geometry/polyline.h"

namespace tavrel::host {
namespace py = pybind11;

using Points = py::array_t<double, py::array::c_style>;

// The polyline form of any polyline-like value (always a new array): np.array(value, float64),
// then an (N, 2) shape is required; an empty value gives (0, 2).
Points as_points(py::handle value);
// A view of value as a polyline: no copy when value already is an (N, 2) C-contiguous float64
// array; otherwise converted as `as_points` does and kept alive in `holder`.
geom::PolyView polyline_view(py::handle value, Points& holder);
// A new (n, 2) array holding these coordinates.
Points to_points(const geom::Coords& xy);
// The array's shape in the host's tuple notation: (2, 900, 4), (5,).
std::string array_shape(const py::array& a);
// A new 1-D float64 array.
py::array_t<double> to_array(const std::vector<double>& v);

}  // namespace tavrel::host

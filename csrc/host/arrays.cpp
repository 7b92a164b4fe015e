#include "host/arrays.h"

#include <cstring>

#include "host/errors.h"
#include "host/text.h"

namespace tavrel::host {

std::string array_shape(const py::array& a) {
  return shape_tuple(std::vector<int64_t>(a.shape(), a.shape() + a.ndim()));
}

Points as_points(py::handle value) {
  py::module_ np = py::module_::import("numpy");
  py::array arr = np.attr("array")(value, py::arg("dtype") = np.attr("float64"));
  if (arr.size() == 0) return Points(std::vector<py::ssize_t>{0, 2});
  if (arr.ndim() != 2 || arr.shape(1) != 2)
    raise_value_error("points must be an (N, 2) array, got shape " + array_shape(arr));
  return Points::ensure(arr);
}

geom::PolyView polyline_view(py::handle value, Points& holder) {
  if (py::isinstance<py::array>(value)) {
    py::array a = py::reinterpret_borrow<py::array>(value);
    // The dtype is compared by identity, so a byte-swapped float64 array takes the converting
    // route.
    if (a.ndim() == 2 && a.shape(1) == 2 && a.dtype().is(py::dtype::of<double>()) &&
        (a.flags() & py::array::c_style)) {
      holder = py::reinterpret_borrow<Points>(value);
      return geom::PolyView{holder.data(), static_cast<size_t>(holder.shape(0))};
    }
  }
  holder = as_points(value);
  return geom::PolyView{holder.data(), static_cast<size_t>(holder.shape(0))};
}

Points to_points(const geom::Coords& xy) {
  // Coordinates lie flat as x, y pairs: 6 doubles become shape (3, 2).
  Points out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(xy.size() / 2), 2});
  if (!xy.empty()) std::memcpy(out.mutable_data(), xy.data(), xy.size() * sizeof(double));
  return out;
}

py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
  return out;
}

}  // namespace tavrel::host

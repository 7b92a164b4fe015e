#include "infer/tilerun/checks.h"

#include <pybind11/numpy.h>

#include <string>

#include "host/host.h"
#include "infer/tilerun/state.h"

namespace tavrel::tilerun {
namespace {

std::string type_name(py::handle v) { return host::to_str(py::type::handle_of(v).attr("__name__")); }

std::string expected_shape(std::optional<int64_t> rows, std::optional<int64_t> cols) {
  return "(" + (rows ? std::to_string(*rows) : std::string("H")) + ", " +
         (cols ? std::to_string(*cols) : std::string("W")) + ", 3)";
}

}  // namespace

void check_source(py::handle source) {
  if (py::isinstance(source, state().image_source_cls)) return;
  host::raise_type_error("source must be an ImageSource (open_source makes one of a file path or an array), got " +
                         type_name(source));
}

void check_device(py::handle device) {
  if (py::isinstance(device, state().torch.attr("device"))) return;
  host::raise_type_error("device must be a torch.device such as torch.device('cpu'), got " + type_name(device));
}

py::object checked_pixels(py::object pixels, const Describe& what, std::optional<int64_t> rows,
                          std::optional<int64_t> cols) {
  const std::string expected = expected_shape(rows, cols) + " uint8 pixels";
  if (!py::isinstance<py::array>(pixels))
    host::raise_type_error(what() + " must return a NumPy array of " + expected + ", got " + type_name(pixels));
  py::array a = py::reinterpret_borrow<py::array>(pixels);
  bool fits = a.ndim() == 3 && a.shape(2) == 3 && a.dtype().is(py::dtype::of<uint8_t>());
  if (fits && rows) fits = a.shape(0) == *rows;
  if (fits && cols) fits = a.shape(1) == *cols;
  if (!fits)
    host::raise_value_error(what() + " must return " + expected + ", got a " + host::array_shape(a) + " " +
                            host::to_str(a.dtype().attr("name")) + " array");
  return pixels;
}

}  // namespace tavrel::tilerun

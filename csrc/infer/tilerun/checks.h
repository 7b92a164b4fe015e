// What the predictions take, checked before pixels are read: a source, a device, and the
// pixels a source hands out, so that a wrong value is named in the caller's terms instead of
// surfacing as the tensor library's or the decoder's text several calls later.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::tilerun {
namespace py = pybind11;

// TypeError unless source is an ImageSource (a path or an array is pointed to open_source).
void check_source(py::handle source);
// TypeError unless device is a torch.device.
void check_device(py::handle device);
// `pixels` itself when it is a (rows, cols, 3) uint8 NumPy array (rows and cols unchecked when
// not given); TypeError for what is not an array, ValueError for another shape or dtype.
// `what()` names the call that returned it ("source.window(...)"), asked only for an error.
using Describe = std::function<std::string()>;
py::object checked_pixels(py::object pixels, const Describe& what, std::optional<int64_t> rows,
                          std::optional<int64_t> cols);

}  // namespace tavrel::tilerun

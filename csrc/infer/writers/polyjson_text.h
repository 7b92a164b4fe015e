// The text of one per-image shapes file.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tavrel::polyjson {
namespace py = pybind11;

// The file's whole text (two-space indent, ASCII, no final newline) for one image and its
// annotations (`anns` an iterable of annotation records, or a null handle for none).
// `image_path` gives "imagePath"; it is asked once the shapes are built.
std::string file_text(py::handle doc, py::handle image, py::handle anns, py::handle version, py::handle ndigits,
                      const std::function<py::object()>& image_path);

}  // namespace tavrel::polyjson

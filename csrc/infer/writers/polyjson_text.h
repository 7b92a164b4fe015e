// The text of one per-image shapes file.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::polyjson {
namespace py = pybind11;

// The file's whole text (two-space indent, ASCII, no final newline) for one image and its
// annotations (`anns` an iterable of annotation records, or a null handle for none).
std::string file_text(py::handle doc, py::handle image, py::handle anns, py::handle image_path,
                      py::handle version, py::handle ndigits);

}  // namespace tavrel::polyjson

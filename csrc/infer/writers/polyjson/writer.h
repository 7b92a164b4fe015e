// write_polyjson: the export of a whole document.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::polyjson {
namespace py = pybind11;

py::list write_polyjson(py::object doc, py::object out_dir, py::object image_root, py::object version,
                        py::object ndigits);

}  // namespace tavrel::polyjson

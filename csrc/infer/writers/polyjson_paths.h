// Where the per-image files go and how they point back to their images.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::polyjson {
namespace py = pybind11;

// The JSON file's path relative to the output directory: the stored name with its sub-folders,
// or only its last component when the name is absolute or climbs out (".."); the extension of
// the last component replaced by ".json". A name without a final component ("", ".", "/") is a
// ValueError naming the image, so nothing can land outside the output directory.
// The writer module, whose bound `Path` and `os` are read at call time.
void set_module(py::handle m);

py::object json_relative_name(py::handle file_name, py::handle image_id);

// "imagePath": the stored name (forward slashes) without an image root; with one, the image's
// path relative to the JSON file's folder, or the image path itself when the host's relative-path
// computation rejects the pair with a ValueError.
py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root);

}  // namespace tavrel::polyjson

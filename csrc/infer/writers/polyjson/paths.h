// Where the per-image files go and how they point back to their images.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "infer/writers/polyjson/ops.h"

namespace tavrel::polyjson {
namespace py = pybind11;

// The JSON file's path relative to the output directory: the stored name with its sub-folders,
// or only its last component when the name is absolute or climbs out (".."); the extension of
// the last component replaced by ".json". A name without a final component ("", ".", "/") is a
// ValueError naming the image, so nothing can land outside the output directory.
struct JsonName {
  std::vector<py::object> folders;  // the sub-folders, host str each, outermost first
  py::object file;                  // the JSON file's name
  py::object text;                  // folders and file joined with "/"
};
JsonName json_relative_name(const WriterOps& ops, py::handle file_name, py::handle image_id);

// "imagePath": the stored name (forward slashes) without an image root; with one, the image's
// path relative to the JSON file's folder, or the image path itself when the host's relative-path
// computation rejects the pair with a ValueError.
py::object image_path(const WriterOps& ops, py::handle file_name, py::handle json_dir, py::handle image_root);
// The same without an image root, with no folder needed.
py::object image_path_without_root(const WriterOps& ops, py::handle file_name);

}  // namespace tavrel::polyjson

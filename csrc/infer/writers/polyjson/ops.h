// The writer's choices between its C++ fast paths and what a caller put in their place: the
// module's `Path` (names are split in C++ while it is the host's own), its `_image_path` (a
// replacement is called for every image) and the document's category_name (the package's own
// is asked once per id). One WriterOps is made when a public call begins; each choice is made
// the first time the call needs it and then holds for the rest of the call.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace tavrel::polyjson {
namespace py = pybind11;

class WriterOps {
 public:
  WriterOps() = default;
  WriterOps(const WriterOps&) = delete;
  WriterOps& operator=(const WriterOps&) = delete;

  // True when `name` may be split in C++ as the host's path type splits it: a str, while the
  // module's Path is pathlib.Path.
  bool splits_natively(py::handle name) const;
  // Path(v) through the module's Path as it is now.
  py::object path(py::handle v) const;
  // "imagePath" of the image `file_name` whose JSON file is `json_path`: the package's own
  // _image_path(file_name, json_path.parent, image_root) in C++ while the module holds it (the
  // folder is not asked for without an image root), the replacement otherwise.
  py::object image_path(py::handle file_name, py::handle json_path, py::handle image_root) const;
  // doc.category_name, bound, while it is the package's own; a null object otherwise.
  py::object own_category_name(py::handle doc) const;

 private:
  enum Tri : int8_t { kUnknown = -1, kNo = 0, kYes = 1 };
  mutable Tri path_native_ = kUnknown, image_path_native_ = kUnknown;
};

}  // namespace tavrel::polyjson

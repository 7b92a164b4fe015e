// The text of one per-image shapes file.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tavrel::polyjson {
namespace py = pybind11;

// The shapes' labels, doc.category_name(cid) for each annotation. While the document uses the
// package's own category_name (a lookup in its categories, which an export never changes), the
// label of an integer id is asked once per export; any other category_name is called every time.
class Labels {
 public:
  explicit Labels(py::handle doc);
  py::object of(py::handle cid);
  // MorlanDoc.category_name as the package defines it.
  static void set_own(py::handle function);

 private:
  py::handle doc_;
  py::object bound_;  // doc.category_name, kept while it is the package's own
  py::dict known_;
};

// The file's whole text (two-space indent, ASCII, no final newline) for one image and its
// annotations (`anns` an iterable of annotation records, or a null handle for none).
// `image_path` gives "imagePath"; it is asked once the shapes are built.
std::string file_text(Labels& labels, py::handle image, py::handle anns, py::handle version, py::handle ndigits,
                      const std::function<py::object()>& image_path);

}  // namespace tavrel::polyjson

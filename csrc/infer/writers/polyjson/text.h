// The text of one per-image shapes file.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

namespace tavrel::polyjson {
namespace py = pybind11;

// The shapes' labels, doc.category_name(cid) for each annotation. While the document uses the
// package's own category_name (a lookup in its categories, which an export never changes), the
// label of an integer id is asked once per export; any other category_name is called every time.
class Labels {
 public:
  // `own`: doc.category_name bound, when it is the package's own; a null object otherwise.
  Labels(py::handle doc, py::object own) : doc_(doc), bound_(std::move(own)) {}
  py::object of(py::handle cid);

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

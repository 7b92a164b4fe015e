/*
 * Decides, by comparing object identities with those recorded at module load, whether the writer
 * may use its C++ shortcuts or must call what is bound now. The answers for Path and _image_path
 * are cached in the object on first need.
 */
#include "infer/writers/polyjson/ops.h"

#include "infer/writers/polyjson/paths.h"
#include "infer/writers/polyjson/state.h"

namespace tavrel::polyjson {

bool WriterOps::splits_natively(py::handle name) const {
  // A str subclass may behave differently, so it goes through Path instead.
  if (!PyUnicode_CheckExact(name.ptr())) return false;
  if (path_native_ == kUnknown) path_native_ = module_attr("Path").ptr() == state().path.ptr() ? kYes : kNo;
  return path_native_ == kYes;
}

py::object WriterOps::path(py::handle v) const { return module_attr("Path")(v); }

py::object WriterOps::image_path(py::handle file_name, py::handle json_path, py::handle image_root) const {
  // After a "yes" the lookup is skipped. After a "no" the attribute is still fetched for each
  // image, so the replacement bound at that moment is called.
  if (image_path_native_ != kYes) {
    py::object f = module_attr("_image_path");
    if (image_path_native_ == kUnknown) image_path_native_ = f.ptr() == state().image_path.ptr() ? kYes : kNo;
    if (image_path_native_ == kNo) return f(file_name, json_path.attr("parent"), image_root);
  }
  if (image_root.is_none()) return image_path_without_root(*this, file_name);
  return polyjson::image_path(*this, file_name, json_path.attr("parent"), image_root);
}

py::object WriterOps::own_category_name(py::handle doc) const {
  py::object m = doc.attr("category_name");
  // An override in a subclass or on the instance, or a method bound to another document, fails one
  // of these tests and yields the null object.
  bool own = PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == state().own_category_name.ptr() &&
             PyMethod_GET_SELF(m.ptr()) == doc.ptr();
  return own ? m : py::object();
}

}  // namespace tavrel::polyjson

// The MorlanDoc operations, one C++ function each; the module binds them as methods. Those that
// choose between a fast path and what a caller replaced take the call's DocOps.
#pragma once
#include <pybind11/pybind11.h>

#include "data/morlan_lines/ops.h"

namespace tavrel::lines {
namespace py = pybind11;

// Files.
py::dict doc_to_dict(const DocOps& ops, py::handle self);
py::object doc_new(const DocOps& ops, py::object cls, py::object categories, py::object source, py::object labelspace,
                   py::kwargs extra);
py::object doc_load(const DocOps& ops, py::object cls, py::object path);
void doc_save(const DocOps& ops, py::object self, py::object path, py::object indent);

// Validation report.
py::list doc_validate(const DocOps& ops, py::object self, py::object image_root, py::object check_files);

// Queries and editing.
Py_ssize_t doc_len(py::handle self);
py::set doc_category_ids(py::handle self);
py::str doc_category_name(py::handle self, py::handle cid);
py::int_ doc_n_points_of(py::handle self, py::handle cid);
py::dict doc_image_by_id(py::handle self);
py::dict doc_anns_by_image(py::handle self);
py::object doc_next_image_id(py::handle self);
py::object doc_next_annotation_id(py::handle self);
py::object doc_add_image(py::handle self, py::object image);
py::object doc_add_annotation(py::handle self, py::object ann);
py::dict doc_per_class_counts(const DocOps& ops, py::handle self);
py::object doc_subset(py::handle self, py::handle image_ids);
py::object doc_merge(const DocOps& ops, py::handle self, py::handle other);

}  // namespace tavrel::lines

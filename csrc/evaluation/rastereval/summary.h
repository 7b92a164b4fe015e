// Pixel metric dictionary, its ratios and one-shot scoring of a single image.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::evaluation::rastereval {
namespace py = pybind11;

double ratio(py::handle num, py::handle den);
double f1(py::handle p, py::handle r);
py::str bucket_name(py::object self, py::object bucket);
py::dict summarize(py::object self);
py::dict pixel_prf(py::object preds, py::object gts, py::object size_wh, py::object tol_px,
                   py::object score_thresh, py::object downsample, py::object per_class,
                   py::object class_names);

}  // namespace tavrel::evaluation::rastereval

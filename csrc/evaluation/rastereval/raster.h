// Polylines drawn one pixel wide with OpenCV, elliptical dilation, and the per-bucket counts.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace tavrel::evaluation::rastereval {
namespace py = pybind11;

using Vertices = std::vector<cv::Point>;
struct Canvas {
  int width, height;
};
// The mask's scale divisor: values below 1 act as 1; any host integer above.
struct Downsample {
  py::object factor;  // the host integer
  double divisor;     // as the vertices are divided by it
};
Downsample downsample_factor(py::handle downsample);
Canvas canvas_size(py::handle size_wh, const Downsample& ds);
// A polyline's canvas vertices (floored, clamped, a single vertex doubled); false when it is
// skipped (no vertex, or a non-finite value).
bool canvas_vertices(py::handle line, double ds, Vertices& out);
std::vector<Vertices> canvas_lines(py::handle lines, double ds);
py::array rasterize_lines_mask(py::handle lines, py::handle size_wh, py::handle downsample);
py::object dilate_mask(py::handle mask, py::handle radius);
// The dilation radius for a width x height canvas: 0 for none, and a radius past the canvas
// diagonal (which dilates exactly as the diagonal does) clamped to it.
int64_t effective_radius(py::handle radius, int64_t width, int64_t height);

struct Counts {
  int64_t ph = 0, pt = 0, gh = 0, gt = 0;
};
// The four pixel counts of one bucket of one image, computed on the box that holds every line
// (identical to full-canvas masks and dilations, which are zero outside it).
Counts count_bucket(const std::vector<Vertices>& pred, const std::vector<Vertices>& gt,
                    const std::vector<Vertices>& crowd, Canvas canvas, int64_t radius);

}  // namespace tavrel::evaluation::rastereval

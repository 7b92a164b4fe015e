// Polylines drawn one pixel wide with OpenCV, elliptical dilation, and the per-bucket counts.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/raster/reach.h"
#include "evaluation/rastereval/raster.h"
#include "evaluation/rastereval/state.h"
#include "host/contiguous.h"
#include "host/host.h"

namespace tavrel::evaluation::rastereval {

namespace {
using F64 = py::array_t<double, py::array::c_style>;
constexpr double kFar = 1e6;  // vertices are clamped here: well inside OpenCV's int range

py::module_ numpy() { return py::module_::import("numpy"); }

// OpenCV failures become the host's errors with OpenCV's text.
template <typename F>
void opencv(F&& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    host::raise_value_error(std::string("OpenCV: ") + e.what());
  }
}

void draw(cv::Mat& mask, const std::vector<Vertices>& lines, cv::Point shift) {
  Vertices moved;
  for (const Vertices& v : lines) {
    moved.resize(v.size());
    for (size_t k = 0; k < v.size(); ++k) moved[k] = v[k] + shift;
    const cv::Point* pts = moved.data();
    int n = static_cast<int>(moved.size());
    cv::polylines(mask, &pts, &n, 1, false, cv::Scalar(1), 1, cv::LINE_8, 0);
  }
}

// The smallest radius whose elliptical element covers every offset inside a w x h canvas: any
// larger radius dilates the same way.
int64_t covering_radius(int64_t w, int64_t h) {
  int64_t want = w * w + h * h;
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(want)));
  while (r * r < want) ++r;
  return r;
}

raster::Kernel ellipse_kernel(int r) {
  cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  return raster::Kernel::from_elements(k.ptr<uint8_t>(), k.rows, k.cols, r, r);
}

}  // namespace

int64_t downsample_factor(py::handle downsample) { return std::max<int64_t>(1, host::to_int64(downsample)); }

Canvas canvas_size(py::handle size_wh, int64_t ds) {
  py::object sw = py::reinterpret_borrow<py::object>(size_wh);
  int64_t W = host::to_int64(sw[py::int_(0)]);
  int64_t H = host::to_int64(sw[py::int_(1)]);
  auto ceil_div = [ds](int64_t x) { return x > 0 ? (x - 1) / ds + 1 : 0; };
  int64_t w = std::max<int64_t>(1, ceil_div(W)), h = std::max<int64_t>(1, ceil_div(H));
  if (w > INT_MAX || h > INT_MAX)
    host::raise_value_error("canvas of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large");
  return Canvas{static_cast<int>(w), static_cast<int>(h)};
}

bool canvas_vertices(py::handle line, int64_t ds, Vertices& out) {
  F64 a = host::as_f64(line);
  size_t n = static_cast<size_t>(a.size());
  if (n % 2) {
    a.attr("reshape")(-1, 2);  // raises NumPy's own error for an odd number of values
    host::raise_value_error("a polyline needs an even number of values, got " + std::to_string(n));
  }
  if (n == 0) return false;
  const double* v = a.data();
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  double d = static_cast<double>(ds);
  auto cell = [d](double x) { return static_cast<int>(std::clamp(std::floor(x / d), -kFar, kFar)); };
  out.resize(n / 2);
  for (size_t k = 0; k < n / 2; ++k) out[k] = cv::Point(cell(v[2 * k]), cell(v[2 * k + 1]));
  if (out.size() == 1) out.push_back(out[0]);  // a zero-length segment marks the vertex's pixel
  return true;
}

std::vector<Vertices> canvas_lines(py::handle lines, int64_t ds) {
  std::vector<Vertices> out;
  Vertices v;
  for (py::handle line : py::iter(lines))
    if (canvas_vertices(line, ds, v)) out.push_back(v);
  return out;
}

py::array rasterize_lines_mask(py::handle lines, py::handle size_wh, py::handle downsample) {
  int64_t ds = downsample_factor(downsample);
  Canvas c = canvas_size(size_wh, ds);
  py::array mask = numpy().attr("zeros")(py::make_tuple(c.height, c.width), py::arg("dtype") = numpy().attr("uint8"));
  std::vector<Vertices> drawn = canvas_lines(lines, ds);
  cv::Mat m(c.height, c.width, CV_8UC1, mask.mutable_data());
  opencv([&] { draw(m, drawn, cv::Point(0, 0)); });
  return mask;
}

int64_t effective_radius(py::handle radius, int64_t width, int64_t height) {
  // Compared before any conversion, so a radius of any size is accepted.
  int64_t cover = covering_radius(width, height);
  if (host::compare(radius, cover, Py_GT)) return cover;
  if (host::compare(radius, 0, Py_LE)) return 0;
  return host::to_int64(radius);
}

py::object dilate_mask(py::handle mask, py::handle radius) {
  if (host::compare(radius, 0, Py_LE)) return py::reinterpret_borrow<py::object>(mask);
  bool plain = py::isinstance<py::array>(mask);
  py::array a;
  if (plain) {
    a = py::reinterpret_borrow<py::array>(mask);
    plain = a.ndim() == 2 && a.dtype().is(py::dtype::of<uint8_t>()) && a.shape(0) > 0 && a.shape(1) > 0;
  }
  int64_t r;
  if (plain) {
    // A radius past the canvas diagonal dilates exactly as the diagonal does.
    r = effective_radius(radius, a.shape(1), a.shape(0));
    py::array src = numpy().attr("ascontiguousarray")(a);
    py::array out = numpy().attr("empty_like")(src);
    // Only read: a read-only mask is as good as any other.
    cv::Mat in(static_cast<int>(src.shape(0)), static_cast<int>(src.shape(1)), CV_8UC1, const_cast<void*>(src.data()));
    cv::Mat dst(in.rows, in.cols, CV_8UC1, out.mutable_data());
    opencv([&] {
      cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(static_cast<int>(2 * r + 1), static_cast<int>(2 * r + 1)));
      py::gil_scoped_release unlocked;
      cv::dilate(in, dst, k);
    });
    return out;
  }
  // Other arrays go to the host's OpenCV, which accepts or refuses them in its own way.
  py::object cv2 = state().cv2;
  py::object shape = host::attr_if_present(mask, "shape").value_or(py::tuple());
  size_t dims = 0;
  try {
    dims = host::length(shape);
  } catch (py::error_already_set&) {
    // no usable shape: OpenCV judges the value itself
  }
  if (dims >= 2)
    r = effective_radius(radius, host::to_int64(shape[py::int_(1)]), host::to_int64(shape[py::int_(0)]));
  else
    r = host::to_int64(radius);
  py::object k = cv2.attr("getStructuringElement")(cv2.attr("MORPH_ELLIPSE"), py::make_tuple(2 * r + 1, 2 * r + 1));
  return cv2.attr("dilate")(mask, k);
}

Counts count_bucket(const std::vector<Vertices>& pred, const std::vector<Vertices>& gt,
                    const std::vector<Vertices>& crowd, Canvas canvas, int64_t radius) {
  // Every drawn pixel lies in the box of the vertices clipped to the canvas. Where a vertex
  // lies off the canvas the box edge is the canvas edge, so OpenCV clips each segment exactly
  // as on the full canvas; nothing outside the box is set in any mask.
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const auto* side : {&pred, &gt, &crowd})
    for (const Vertices& v : *side)
      for (const cv::Point& p : v) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
      }
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, canvas.width - 1);
  y1 = std::min(y1, canvas.height - 1);
  Counts c;
  if (x0 > x1 || y0 > y1) return c;
  int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  cv::Point shift(-x0, -y0);
  raster::Kernel kernel;
  bool all_reached = radius >= covering_radius(bw, bh);
  if (radius > 0 && !all_reached) opencv([&] { kernel = ellipse_kernel(static_cast<int>(radius)); });
  raster::BitMask P, G, T;
  opencv([&] {
    py::gil_scoped_release unlocked;
    cv::Mat m = cv::Mat::zeros(bh, bw, CV_8UC1);  // one canvas, drawn and packed in turn
    draw(m, pred, shift);
    P = raster::BitMask::pack(m.ptr<uint8_t>(), bh, bw);
    m.setTo(cv::Scalar(0));
    draw(m, gt, shift);
    G = raster::BitMask::pack(m.ptr<uint8_t>(), bh, bw);
    if (!crowd.empty()) {
      draw(m, crowd, shift);  // the tolerance mask: ground truth and crowd lines together
      T = raster::BitMask::pack(m.ptr<uint8_t>(), bh, bw);
    }
  });
  const raster::BitMask& tol = crowd.empty() ? G : T;
  py::gil_scoped_release unlocked;
  raster::Reach ph, gh;
  if (radius <= 0) {
    ph = raster::count_both(P, tol);
    gh = raster::count_both(G, P);
  } else if (all_reached) {  // every pixel reaches every other one
    ph = {tol.empty() ? 0 : P.count(), P.count()};
    gh = {P.empty() ? 0 : G.count(), G.count()};
  } else {
    ph = raster::count_reached(P, tol, kernel);
    gh = raster::count_reached(G, P, kernel);
  }
  c.ph = ph.reached;
  c.pt = ph.total;
  c.gh = gh.reached;
  c.gt = gh.total;
  return c;
}

}  // namespace tavrel::evaluation::rastereval

// Polylines drawn one pixel wide with OpenCV, elliptical dilation, and the per-bucket counts.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "core/raster/reach.h"
#include "evaluation/rastereval/raster.h"
#include "evaluation/rastereval/state.h"
#include "core/interrupt/interrupt.h"
#include "host/contiguous.h"
#include "host/host.h"
#include "host/interrupt.h"

namespace tavrel::evaluation::rastereval {

namespace {
using F64 = py::array_t<double, py::array::c_style>;
constexpr double kFar = 1e6;  // vertices are clamped here: well inside OpenCV's int range

py::module_ numpy() { return py::module_::import("numpy"); }

// OpenCV failures become the host's errors: a failed allocation its MemoryError, anything else
// (inputs are checked before, so never expected) a value error with OpenCV's text.
template <typename F>
void opencv(F&& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    host::raise_value_error(std::string("OpenCV: ") + e.what());
  }
}

void draw(cv::Mat& mask, const std::vector<Vertices>& lines, cv::Point shift) {
  Vertices moved;
  interrupt::Poll& poll = interrupt::loop();
  for (const Vertices& v : lines) {
    poll.tick();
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

Downsample downsample_factor(py::handle downsample) {
  // In the host's integers, so that any factor serves: one past the image's size gives 1 x 1.
  py::int_ ds = host::to_pyint(downsample);
  if (!host::compare(ds, 1, Py_GT)) return {py::int_(1), 1.0};
  return {ds, host::to_double(ds)};
}

Canvas canvas_size(py::handle size_wh, const Downsample& ds) {
  py::object sw = py::reinterpret_borrow<py::object>(size_wh);
  // max(1, -(-X // ds)): the exact ceiling, in the host's integers as well.
  auto side = [&](py::handle x) -> py::object {
    py::int_ v = host::to_pyint(x);
    py::object up = py::reinterpret_steal<py::object>(PyNumber_Negative(v.ptr()));
    if (!up) throw py::error_already_set();
    up = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(up.ptr(), ds.factor.ptr()));
    if (!up) throw py::error_already_set();
    up = py::reinterpret_steal<py::object>(PyNumber_Negative(up.ptr()));
    if (!up) throw py::error_already_set();
    return host::compare(up, 1, Py_LT) ? py::object(py::int_(1)) : up;
  };
  py::object w = side(sw[py::int_(0)]);
  py::object h = side(sw[py::int_(1)]);
  if (host::compare(w, INT_MAX, Py_GT) || host::compare(h, INT_MAX, Py_GT))
    host::raise_value_error("canvas of " + host::to_str(w) + " x " + host::to_str(h) + " pixels is too large");
  return Canvas{static_cast<int>(host::to_int64(w)), static_cast<int>(host::to_int64(h))};
}

bool canvas_vertices(py::handle line, double ds, Vertices& out) {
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

std::vector<Vertices> canvas_lines(py::handle lines, double ds) {
  std::vector<Vertices> out;
  Vertices v;
  interrupt::Poll& poll = interrupt::loop();
  for (py::handle line : py::iter(lines)) {
    if (canvas_vertices(line, ds, v)) out.push_back(v);
    poll.tick();
  }
  return out;
}

py::array rasterize_lines_mask(py::handle lines, py::handle size_wh, py::handle downsample) {
  host::SignalWatch watch;
  Downsample ds = downsample_factor(downsample);
  Canvas c = canvas_size(size_wh, ds);
  py::array mask = numpy().attr("zeros")(py::make_tuple(c.height, c.width), py::arg("dtype") = numpy().attr("uint8"));
  std::vector<Vertices> drawn = canvas_lines(lines, ds.divisor);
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

namespace {

// The OpenCV depth of the element types its dilation takes, -1 for the others.
int dilation_depth(const py::dtype& t) {
  if (t.equal(py::dtype::of<uint8_t>())) return CV_8U;
  if (t.equal(py::dtype::of<uint16_t>())) return CV_16U;
  if (t.equal(py::dtype::of<int16_t>())) return CV_16S;
  if (t.equal(py::dtype::of<float>())) return CV_32F;
  if (t.equal(py::dtype::of<double>())) return CV_64F;
  return -1;
}

// A mask that the dilation can take, as a C-contiguous array, or the host's error naming it.
py::array dilation_input(py::handle mask, int& type) {
  if (!py::isinstance<py::array>(mask))
    host::raise_type_error(std::string("mask must be a numpy.ndarray, not ") + Py_TYPE(mask.ptr())->tp_name);
  py::array a = py::reinterpret_borrow<py::array>(mask);
  int depth = dilation_depth(a.dtype());
  if (depth < 0)
    host::raise_type_error("mask must hold uint8, uint16, int16, float32 or float64 values, not " +
                           host::to_str(a.dtype()));
  if (a.ndim() != 2 && a.ndim() != 3)
    host::raise_value_error("mask must be an (H, W) or (H, W, C) array, got shape " + host::array_shape(a));
  if (a.size() == 0) host::raise_value_error("mask must not be empty, got shape " + host::array_shape(a));
  py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  if (channels > CV_CN_MAX)
    host::raise_value_error("mask must have at most " + std::to_string(CV_CN_MAX) + " channels, got shape " +
                            host::array_shape(a));
  if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
    host::raise_value_error("mask of shape " + host::array_shape(a) + " is too large");
  type = CV_MAKETYPE(depth, static_cast<int>(channels));
  return numpy().attr("ascontiguousarray")(a);
}

// Every pixel set to its channel's largest value: the dilation by an element that covers the
// whole canvas. False (nothing written) where a float channel holds NaN, whose maximum is
// OpenCV's to decide.
template <typename T>
bool fill_with_maximum(const cv::Mat& in, cv::Mat& out) {
  size_t channels = static_cast<size_t>(in.channels()), row = static_cast<size_t>(in.cols) * channels;
  std::vector<T> top(channels, std::numeric_limits<T>::lowest());
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < in.rows; ++y) {
    const T* v = in.ptr<T>(y);
    for (size_t k = 0; k < row; ++k) {
      if (v[k] != v[k]) return false;
      top[k % channels] = std::max(top[k % channels], v[k]);
    }
    poll.tick();
  }
  for (int y = 0; y < out.rows; ++y) {
    T* v = out.ptr<T>(y);
    for (size_t k = 0; k < row; ++k) v[k] = top[k % channels];
    poll.tick();
  }
  return true;
}

bool fill_with_maximum(const cv::Mat& in, cv::Mat& out) {
  switch (in.depth()) {
    case CV_8U: return fill_with_maximum<uint8_t>(in, out);
    case CV_16U: return fill_with_maximum<uint16_t>(in, out);
    case CV_16S: return fill_with_maximum<int16_t>(in, out);
    case CV_32F: return fill_with_maximum<float>(in, out);
    default: return fill_with_maximum<double>(in, out);
  }
}

// cv::dilate in bands of rows, so that a long dilation can be stopped between bands. Each band
// is a view into the whole mask, and OpenCV reads the rows around a view from the mask itself,
// so the bands give the very result of one call.
void dilate_in_bands(const cv::Mat& in, cv::Mat& out, const cv::Mat& kernel) {
  constexpr double kBandWork = 1 << 24;  // kernel elements times pixels per band
  double per_row = static_cast<double>(cv::countNonZero(kernel)) * in.cols * in.channels();
  int rows = static_cast<int>(std::clamp(kBandWork / std::max(per_row, 1.0), 1.0, static_cast<double>(in.rows)));
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < in.rows; y += rows) {
    int y1 = std::min(in.rows, y + rows);
    cv::Mat band = out.rowRange(y, y1);
    cv::dilate(in.rowRange(y, y1), band, kernel);
    poll.tick();
  }
}

}  // namespace

py::object dilate_mask(py::handle mask, py::handle radius) {
  host::SignalWatch watch;
  if (host::compare(radius, 0, Py_LE)) return py::reinterpret_borrow<py::object>(mask);
  int type = 0;
  py::array src = dilation_input(mask, type);
  int height = static_cast<int>(src.shape(0)), width = static_cast<int>(src.shape(1));
  // A radius past the canvas diagonal dilates exactly as the diagonal does.
  int64_t r = effective_radius(radius, width, height);
  py::array out = numpy().attr("empty_like")(src);
  // Only read: a read-only mask is as good as any other.
  cv::Mat in(height, width, type, const_cast<void*>(src.data()));
  cv::Mat dst(height, width, type, out.mutable_data());
  bool filled = false;
  if (r >= covering_radius(width, height)) {
    py::gil_scoped_release unlocked;
    filled = fill_with_maximum(in, dst);
  }
  if (!filled) {
    cv::Mat k;
    opencv([&] { k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(static_cast<int>(2 * r + 1), static_cast<int>(2 * r + 1))); });
    opencv([&] {
      py::gil_scoped_release unlocked;
      dilate_in_bands(in, dst, k);
    });
  }
  return out;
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

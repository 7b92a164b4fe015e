#include "evaluation/rastereval/ops.h"

#include "evaluation/rastereval/state.h"
#include "evaluation/rastereval/summary.h"

namespace tavrel::evaluation::rastereval {

RasterOps::RasterOps() {
  const State& s = state();
  // The order must match the Name enum, whose values index names_; swapping two entries would call
  // the wrong function.
  const host::LateBound* bound[kCount] = {&s.as_pred, &s.as_gt, &s.rasterize_lines_mask, &s.dilate_mask,
                                          &s.ratio, &s.f1};
  for (int n = 0; n < kCount; ++n) names_[n] = host::LateChoice(*bound[n]);
}

py::object RasterOps::as_pred(py::handle x) const { return names_[kAsPred].get()(x); }
py::object RasterOps::as_gt(py::handle x) const { return names_[kAsGt].get()(x); }

RasterOps::Bucket RasterOps::count(py::handle self, py::handle bucket, py::handle pred_lines, py::handle gt_lines,
                                   py::handle crowd_lines, py::handle size_wh) const {
  if (!names_[kRasterize].native() || !names_[kDilate].native())
    return count_with_functions(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh);
  Downsample ds = downsample_factor(self.attr("downsample"));
  Canvas canvas = canvas_size(size_wh, ds);
  std::vector<Vertices> pred = canvas_lines(pred_lines, ds.divisor);
  std::vector<Vertices> gt = canvas_lines(gt_lines, ds.divisor);
  std::vector<Vertices> crowd = canvas_lines(crowd_lines, ds.divisor);
  int64_t r = effective_radius(self.attr("radius"), canvas.width, canvas.height);
  py::object counts = py::object(self.attr("counts"))[bucket];
  return {counts, count_bucket(pred, gt, crowd, canvas, r)};
}

// The full-canvas masks of the module functions, dilated and counted with NumPy.
RasterOps::Bucket RasterOps::count_with_functions(py::handle self, py::handle bucket, py::handle pred_lines,
                                                  py::handle gt_lines, py::handle crowd_lines,
                                                  py::handle size_wh) const {
  py::module_ np = py::module_::import("numpy");
  py::object raster = names_[kRasterize].get(), dilate = names_[kDilate].get();
  py::object ds = self.attr("downsample");
  py::object pred = raster(pred_lines, size_wh, ds);
  py::object gt = raster(gt_lines, size_wh, ds);
  // The maximum of two 0/1 masks is their union; without crowd lines the GT mask serves directly.
  py::object tol = host::truth(crowd_lines) ? np.attr("maximum")(gt, raster(crowd_lines, size_wh, ds)) : gt;
  py::object r = self.attr("radius");
  py::object counts = py::object(self.attr("counts"))[bucket];
  auto nonzero = [&](py::handle m) { return host::to_int64(np.attr("count_nonzero")(m)); };
  Counts n;
  n.ph = nonzero(np.attr("bitwise_and")(pred, dilate(tol, r)));
  n.pt = nonzero(pred);
  // Uses gt rather than tol, so crowd pixels don't affect recall.
  n.gh = nonzero(np.attr("bitwise_and")(gt, dilate(pred, r)));
  n.gt = nonzero(gt);
  return {counts, n};
}

double RasterOps::ratio(py::handle num, py::handle den) const {
  if (names_[kRatio].native()) return rastereval::ratio(num, den);
  return host::to_double(names_[kRatio].get()(num, den));
}

double RasterOps::f1(double p, double r) const {
  // Both routes receive the same Python floats.
  py::float_ P(p), R(r);
  if (names_[kF1].native()) return rastereval::f1(P, R);
  return host::to_double(names_[kF1].get()(P, R));
}

}  // namespace tavrel::evaluation::rastereval

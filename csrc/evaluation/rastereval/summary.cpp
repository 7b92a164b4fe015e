// Pixel metric dictionary, its ratios and one-shot scoring of a single image.
#include <cmath>
#include <limits>

#include "evaluation/rastereval/summary.h"

#include "evaluation/rastereval/accumulator.h"
#include "evaluation/rastereval/ops.h"
#include "evaluation/rastereval/state.h"
#include "host/host.h"

namespace tavrel::evaluation::rastereval {

namespace {
// Marks a metric with no defined value, which keeps it distinct from a true score of 0.0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes one bucket's three entries. The four counts are the numerator and denominator of
// precision, then those of recall, so their order matters.
void put_bucket(py::dict& out, const RasterOps& r, py::handle counts, const std::string& prefix) {
  std::vector<py::object> c = host::unpack(counts, 4);  // four names, the host's errors
  double precision = r.ratio(c[0], c[1]), recall = r.ratio(c[2], c[3]);
  out[py::str(prefix + "precision")] = precision;
  out[py::str(prefix + "recall")] = recall;
  out[py::str(prefix + "f1")] = r.f1(precision, recall);
}

}  // namespace

// A denominator that is not above zero gives NaN instead of a division: 3 over 4 gives 0.75, 0
// over 0 gives NaN.
double ratio(py::handle num, py::handle den) {
  if (!host::compare(den, 0, Py_GT)) return kNaN;
  return host::to_double(num) / host::to_double(den);
}

// Harmonic mean of the two ratios: 0.5 and 1.0 give 2 * 0.5 * 1.0 / 1.5, about 0.667.
double f1(py::handle p, py::handle r) {
  double P = host::to_double(p), R = host::to_double(r);
  // An undefined ratio makes the score undefined too. Two zero ratios are defined, and the test on
  // the sum below gives them 0.0 without dividing by zero.
  if (std::isnan(P) || std::isnan(R)) return kNaN;
  double s = P + R;
  return s > 0.0 ? 2.0 * P * R / s : 0.0;
}

// An id without an entry in class_names is shown as its own text.
py::str bucket_name(py::object self, py::object bucket) {
  std::optional<py::object> name = host::item_if_present(self.attr("class_names"), bucket);
  return py::str(host::to_str(name ? *name : bucket));
}

// The overall bucket is written first and is the only one unless per_class is true.
py::dict summarize(py::object self) {
  RasterOps r;
  py::object counts = self.attr("counts");
  py::int_ all(kAll);
  py::dict out;
  put_bucket(out, r, counts[all], "pixel/");
  if (!host::truth(self.attr("per_class"))) return out;
  py::list ids;
  // The overall bucket is left out because it is already written. Sorting makes the order of the
  // output independent of the order in which classes were first counted.
  for (py::handle k : py::iter(counts))
    if (!host::compare(k, all)) ids.append(k);
  ids.attr("sort")();
  for (py::handle k : ids) {
    // The name is asked of the object itself, so an override of _name takes effect.
    std::string name = host::to_str(self.attr("_name")(k));
    put_bucket(out, r, counts[k], "pixel/" + name + "/");
  }
  return out;
}

py::dict pixel_prf(py::object preds, py::object gts, py::object size_wh, py::object tol_px,
                   py::object score_thresh, py::object downsample, py::object per_class,
                   py::object class_names) {
  // The class is looked up on every call, and a fresh instance scores the image, so no counts
  // carry over between calls.
  py::object cls = state().pixel_prf_class.get();
  py::object acc = cls(py::arg("tol_px") = host::to_pyfloat(tol_px),
                       py::arg("score_thresh") = host::to_pyfloat(score_thresh),
                       py::arg("downsample") = host::to_pyint(downsample),
                       py::arg("per_class") = py::bool_(host::truth(per_class)),
                       py::arg("class_names") = class_names);
  acc.attr("add")(preds, gts, size_wh);
  return acc.attr("summarize")();
}

}  // namespace tavrel::evaluation::rastereval

// tavrel_morlan.evaluation.rastereval: rasterised, buffered pixel precision / recall / F1.
#include <pybind11/eval.h>

#include "evaluation/rastereval/accumulator.h"
#include "evaluation/rastereval/raster.h"
#include "evaluation/rastereval/state.h"
#include "evaluation/rastereval/summary.h"

namespace re = tavrel::evaluation::rastereval;
namespace host = tavrel::host;
namespace py = pybind11;

namespace {

// Thin host functions in front of the C++ bodies, so that callers can read their signatures
// and annotations (which built-in functions cannot carry).
const char* kFront = R"PY(
def _front(rasterize_impl, dilate_impl, ratio_impl, f1_impl, name_impl, summarize_impl, pixel_prf_impl):
    def rasterize_lines_mask(lines: "Sequence[np.ndarray]", size_wh: "tuple[int, int]", downsample: "int" = 1) -> "np.ndarray":
        """Polylines (x, y in full-resolution pixels) drawn one pixel wide in the value 1 on a new
        uint8 mask of ceil(H / downsample) x ceil(W / downsample); empty and non-finite lines are skipped."""
        return rasterize_impl(lines, size_wh, downsample)

    def dilate_mask(mask: "np.ndarray", radius: "int") -> "np.ndarray":
        """The mask dilated once by the elliptical element of size 2 * radius + 1; the mask itself
        when radius <= 0."""
        return dilate_impl(mask, radius)

    def _ratio(num: "int", den: "int") -> "float":
        return ratio_impl(num, den)

    def _f1(p: "float", r: "float") -> "float":
        return f1_impl(p, r)

    def _name(self, bucket: "int") -> "str":
        return name_impl(self, bucket)

    def summarize(self) -> "dict[str, float]":
        """Pixel precision, recall and F1 overall, then per class bucket in ascending id order."""
        return summarize_impl(self)

    def pixel_prf(preds: "Sequence[PredLine]", gts: "Sequence[GTLine]", size_wh: "tuple[int, int]",
                  tol_px: "float" = 5.0, score_thresh: "float" = 0.3, downsample: "int" = 1,
                  per_class: "bool" = True, class_names: "dict[int, str] | None" = None) -> "dict[str, float]":
        """The pixel metric dictionary of one image."""
        return pixel_prf_impl(preds, gts, size_wh, tol_px, score_thresh, downsample, per_class, class_names)

    return rasterize_lines_mask, dilate_mask, _ratio, _f1, _name, summarize, pixel_prf
)PY";

}  // namespace

TAVREL_MODULE(rastereval, m) {
  m.doc() = "Rasterised pixel metrics: polylines drawn one pixel wide, tolerance dilation, PixelPRF.";
  m.attr("Sequence") = host::import_name("collections.abc", "Sequence");
  py::object cv2 = host::import_module("cv2");
  m.attr("cv2") = cv2;
  re::state().cv2 = cv2;
  m.attr("np") = host::import_module("numpy");
  re::State& b = re::state();
  b.gt_line.bind(m, "tavrel_morlan.evaluation.polyeval", "GTLine");
  b.pred_line.bind(m, "tavrel_morlan.evaluation.polyeval", "PredLine");
  b.as_gt.bind(m, "tavrel_morlan.evaluation.polyeval", "as_gt");
  b.as_pred.bind(m, "tavrel_morlan.evaluation.polyeval", "as_pred");
  m.attr("ALL") = py::int_(re::kAll);

  py::dict ns = m.attr("__dict__");
  py::exec(kFront, ns);
  py::object make = ns["_front"];
  PyDict_DelItemString(ns.ptr(), "_front");
  py::tuple f = make(
      py::cpp_function([](py::object l, py::object s, py::object d) { return re::rasterize_lines_mask(l, s, d); }),
      py::cpp_function([](py::object mask, py::object r) { return re::dilate_mask(mask, r); }),
      py::cpp_function([](py::object n, py::object d) { return re::ratio(n, d); }),
      py::cpp_function([](py::object p, py::object r) { return re::f1(p, r); }),
      py::cpp_function([](py::object self, py::object k) { return re::bucket_name(self, k); }),
      py::cpp_function([](py::object self) { return re::summarize(self); }),
      py::cpp_function([](py::object p, py::object g, py::object s, py::object t, py::object st, py::object d,
                          py::object pc, py::object cn) { return re::pixel_prf(p, g, s, t, st, d, pc, cn); }));
  m.attr("rasterize_lines_mask") = f[0];
  b.rasterize_lines_mask.capture(m, "rasterize_lines_mask");
  m.attr("dilate_mask") = f[1];
  b.dilate_mask.capture(m, "dilate_mask");
  m.attr("_ratio") = f[2];
  b.ratio.capture(m, "_ratio");
  m.attr("_f1") = f[3];
  b.f1.capture(m, "_f1");
  py::object cls = re::define_accumulator(m);
  for (int k : {4, 5}) {
    py::object method = f[k];
    std::string name = py::str(method.attr("__name__"));
    method.attr("__qualname__") = py::str("PixelPRF." + name);
    cls.attr(name.c_str()) = method;
  }
  b.pixel_prf_class.capture(m, "PixelPRF");
  m.attr("pixel_prf") = f[6];
}

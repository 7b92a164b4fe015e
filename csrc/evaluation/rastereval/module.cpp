// tavrel_morlan.evaluation.rastereval: rasterised, buffered pixel precision / recall / F1.
// The functions carry annotated signatures, which callers read (inspect.signature,
// __annotations__), as their host-language originals did.
#include "evaluation/rastereval/accumulator.h"
#include "evaluation/rastereval/raster.h"
#include "evaluation/rastereval/state.h"
#include "evaluation/rastereval/summary.h"
#include "host/annotated.h"

namespace re = tavrel::evaluation::rastereval;
namespace host = tavrel::host;
namespace py = pybind11;

TAVREL_MODULE(rastereval, m) {
  m.doc() = "Rasterised pixel metrics: polylines drawn one pixel wide, tolerance dilation, PixelPRF.";
  re::State& b = re::state();
  m.attr("Sequence") = host::import_name("collections.abc", "Sequence");
  b.cv2 = host::import_module("cv2");
  m.attr("cv2") = b.cv2;
  m.attr("np") = host::import_module("numpy");
  b.gt_line.bind(m, "tavrel_morlan.evaluation.polyeval", "GTLine");
  b.pred_line.bind(m, "tavrel_morlan.evaluation.polyeval", "PredLine");
  b.as_gt.bind(m, "tavrel_morlan.evaluation.polyeval", "as_gt");
  b.as_pred.bind(m, "tavrel_morlan.evaluation.polyeval", "as_pred");
  m.attr("ALL") = py::int_(re::kAll);

  host::def_annotated(
      m, "rasterize_lines_mask",
      [](py::object lines, py::object size_wh, py::object downsample) {
        return re::rasterize_lines_mask(lines, size_wh, downsample);
      },
      {{"Sequence[np.ndarray]", "tuple[int, int]", "int"}, "np.ndarray"},
      "Polylines drawn one pixel wide in the value 1 on a new uint8 mask.\n\n"
      "lines: polylines, each (N, 2) x, y in full-resolution pixels (any array-like); lines with no\n"
      "vertex or a non-finite value are skipped. size_wh: the image's (width, height). downsample:\n"
      "the mask's scale divisor, values below 1 acting as 1.\n"
      "Returns a (ceil(H / downsample), ceil(W / downsample)) uint8 array, at least 1 x 1.",
      py::arg("lines"), py::arg("size_wh"), py::arg("downsample") = 1);
  b.rasterize_lines_mask.capture(m, "rasterize_lines_mask");
  host::def_annotated(
      m, "dilate_mask", [](py::object mask, py::object radius) { return re::dilate_mask(mask, radius); },
      {{"np.ndarray", "int"}, "np.ndarray"},
      "The mask dilated once by the elliptical element of size 2 * radius + 1.\n\n"
      "mask: a non-empty (H, W) or (H, W, C) array (C <= 512) of uint8, uint16, int16, float32 or\n"
      "float64; any other value raises TypeError or ValueError. radius: in pixels.\n"
      "Returns a new array of the mask's shape and dtype; the mask itself when radius <= 0.",
      py::arg("mask"), py::arg("radius"));
  b.dilate_mask.capture(m, "dilate_mask");
  host::def_annotated(
      m, "_ratio", [](py::object num, py::object den) { return re::ratio(num, den); }, {{"int", "int"}, "float"},
      "num / den as a float; NaN when den is not positive.", py::arg("num"), py::arg("den"));
  b.ratio.capture(m, "_ratio");
  host::def_annotated(
      m, "_f1", [](py::object p, py::object r) { return re::f1(p, r); }, {{"float", "float"}, "float"},
      "The harmonic mean of precision p and recall r: 0.0 when both are 0, NaN when either is NaN.",
      py::arg("p"), py::arg("r"));
  b.f1.capture(m, "_f1");

  py::object cls = re::define_accumulator(m);
  host::def_annotated_method(
      cls, "_name", [](py::object self, py::object bucket) { return re::bucket_name(self, bucket); },
      {{"int"}, "str"}, "The bucket's name in the summary keys: class_names[bucket], else the id as text.",
      py::arg("bucket"));
  host::def_annotated_method(
      cls, "summarize", [](py::object self) { return re::summarize(self); }, {{}, "dict[str, float]"},
      "Pixel precision, recall and F1 overall, then per class bucket in ascending id order.\n\n"
      "Returns {'pixel/precision', 'pixel/recall', 'pixel/f1'} and, per class, the same keys under\n"
      "'pixel/<name>/', each a float (NaN where a ratio has no pixels to count); changes nothing.");
  b.pixel_prf_class.capture(m, "PixelPRF");

  host::def_annotated(
      m, "pixel_prf",
      [](py::object preds, py::object gts, py::object size_wh, py::object tol_px, py::object score_thresh,
         py::object downsample, py::object per_class, py::object class_names) {
        return re::pixel_prf(preds, gts, size_wh, tol_px, score_thresh, downsample, per_class, class_names);
      },
      {{"Sequence[PredLine]", "Sequence[GTLine]", "tuple[int, int]", "float", "float", "int", "bool",
        "dict[int, str] | None"},
       "dict[str, float]"},
      "The pixel metric dictionary of one image.\n\n"
      "preds and gts (records or objects with their attributes) of an image of size_wh = (width,\n"
      "height), added to a new PixelPRF with the options given and summarised: see PixelPRF.",
      py::arg("preds"), py::arg("gts"), py::arg("size_wh"), py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
      py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none());
}

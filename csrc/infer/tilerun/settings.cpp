#include "infer/tilerun/settings.h"

#include <optional>

#include "host/host.h"

namespace tavrel::tilerun {
namespace {

// An optional key as `eval_cfg.get(key)` finds it: a dictionary's `__missing__` (a defaultdict's
// factory) is not called, so the caller's settings are neither changed nor given a false default.
std::optional<py::object> optional_setting(py::handle eval_cfg, const char* key) {
  return host::get_if_present(eval_cfg, py::str(key));
}

}  // namespace

PostSettings read_post_settings(py::handle eval_cfg) {
  PostSettings s;
  s.score_thresh = host::to_pyfloat(host::item(eval_cfg, "score_thresh"));
  s.max_det = host::to_pyint(host::item(eval_cfg, "max_det"));
  auto nms = optional_setting(eval_cfg, "nms_chamfer_px");
  s.nms_chamfer_px = nms ? py::object(host::to_pyfloat(*nms)) : py::object(py::float_(20.0));
  return s;
}

bool read_straighten(py::handle eval_cfg) {
  auto v = optional_setting(eval_cfg, "straighten_2pt");
  return v ? host::truth(*v) : true;
}

py::object call_postprocess(py::handle postprocess, py::handle outputs, py::handle labelspace, py::handle size_wh,
                            py::handle to_image_px, const PostSettings& s, bool straighten_2pt) {
  return postprocess(
      outputs, labelspace, size_wh, py::arg("to_image_px") = to_image_px, py::arg("score_thresh") = s.score_thresh,
      py::arg("max_det") = s.max_det, py::arg("nms_chamfer_px") = s.nms_chamfer_px,
      py::arg("straighten_2pt") = py::bool_(straighten_2pt));
}

}  // namespace tavrel::tilerun

// The inference settings `eval_cfg`, read at every use (never stored), and the post-processor call.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::tilerun {
namespace py = pybind11;

struct PostSettings {
  py::object score_thresh;    // float("score_thresh"), required
  py::object max_det;         // int("max_det"), required
  py::object nms_chamfer_px;  // float("nms_chamfer_px"), 20.0 when absent
};

// Reads "score_thresh", "max_det" and "nms_chamfer_px" in this order; a missing required key is
// the host's KeyError naming it.
PostSettings read_post_settings(py::handle eval_cfg);
// The truth value of "straighten_2pt", true when absent.
bool read_straighten(py::handle eval_cfg);

// postprocess(outputs, labelspace, size_wh, to_image_px=..., score_thresh=..., max_det=...,
//             nms_chamfer_px=..., straighten_2pt=...)
py::object call_postprocess(py::handle postprocess, py::handle outputs, py::handle labelspace, py::handle size_wh,
                            py::handle to_image_px, const PostSettings& s, bool straighten_2pt);

}  // namespace tavrel::tilerun

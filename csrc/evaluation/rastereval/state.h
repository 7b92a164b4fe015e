// The rastereval module's state: the names bound at load and the module's own functions and
// class, each read at call time through its attribute.
#pragma once
#include <pybind11/pybind11.h>

#include "host/host.h"

namespace tavrel::evaluation::rastereval {
namespace py = pybind11;

struct State {
  host::LateBound gt_line, pred_line, as_gt, as_pred;
  host::LateBound rasterize_lines_mask, dilate_mask, ratio, f1, pixel_prf_class;
  py::object cv2;          // the host's OpenCV module
  py::object accumulator;  // PixelPRF as defined at load
};
// Made at load and never destroyed: its references outlive the host's finalisation.
State& state();

}  // namespace tavrel::evaluation::rastereval

// The outside names a prediction calls, as they stand when the call begins: this module's own
// `_to_tensor` and `_run`, the tiling, transform and stitching names, and the geometry that moves
// chip points into image pixels. Which of them still hold the package's own C++ function is
// decided once, when the ops are made at the start of a public call; those run their C++
// directly, every other name is read from the module when it is called, so a caller's
// replacement is honoured and its result taken as the caller's code would take it.
#pragma once
#include <pybind11/pybind11.h>

#include "host/host.h"

namespace tavrel::tilerun {
namespace py = pybind11;

class TileOps {
 public:
  TileOps();

  // _to_tensor(chips, device): (H, W, 3) windows as one (B, 3, H, W) float32 tensor.
  py::object to_tensor(py::handle chips, py::handle device) const;
  // _run(model_fn, images, device, amp): the model's outputs.
  py::object run(py::handle model_fn, py::handle images, py::handle device, py::handle amp) const;

  // make_grid(width, height, chip, overlap): the chip origins (x0, y0), row-major.
  py::object make_grid(py::handle width, py::handle height, py::handle chip, py::handle overlap) const;
  // extract_chip(image, x0, y0, w, h, pad_value): the (h, w, C) window of an in-memory image.
  py::object extract_chip(py::handle image, py::handle x0, py::handle y0, py::handle w, py::handle h,
                          py::handle pad_value) const;

  // Letterbox(size_hw, pad_value), Sample(image=image, lines=[]), LineInst(points, category_id,
  // score=score, cut_ends=cut_ends).
  py::object letterbox(py::handle size_hw, py::handle pad_value) const;
  py::object sample(py::handle image) const;
  py::object line_inst(py::handle points, py::handle category_id, py::handle score, py::handle cut_ends) const;

  // StitchParams() with its defaults.
  py::object stitch_params() const;
  // cut_flags(local, x0, y0, chip, chip, image_w, image_h, eps=eps): (first end cut, last end cut).
  py::object cut_flags(const host::Points& local, py::handle x0, py::handle y0, py::handle chip,
                       py::handle image_w, py::handle image_h, py::handle eps) const;
  // Fragment(points=..., category_id=..., score=..., cut_ends=..., chip_idx=...).
  py::object fragment(py::handle points, py::handle category_id, py::handle score, py::handle cut_ends,
                      int64_t chip_idx) const;
  // stitch(fragments, params, labelspace=..., straighten_2pt=...): the stitched records.
  py::object stitch(py::handle fragments, py::handle params, py::handle labelspace, bool straighten_2pt) const;

  // transform_points(local, affine_translate(x0, y0)): chip points (N, 2) in image pixels, a new
  // (N, 2) float64 array on the native route.
  py::object shifted(const host::Points& local, py::handle x0, py::handle y0) const;

 private:
  bool to_tensor_native_, run_native_, shift_native_;
};

}  // namespace tavrel::tilerun

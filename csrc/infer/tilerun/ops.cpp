/*
 * Forwards the calls of a prediction either straight to C++ or to whatever the Python module holds
 * under that name. A TileOps is made at the start of a call and fixes three routing flags; its
 * methods then test a flag or fetch the callable from the shared State. State must therefore be
 * filled and the module's own `_to_tensor` and `_run` captured before the first one is made.
 * Results of the Python route go back as they come, with no check here.
 */
#include "infer/tilerun/ops.h"

#include "core/geometry/polyline.h"
#include "infer/tilerun/state.h"
#include "infer/tilerun/torch.h"

namespace tavrel::tilerun {

TileOps::TileOps() {
  // The flags are a snapshot: with a native flag set, a replacement made halfway through a
  // prediction waits for the next TileOps, while names without a flag take effect at their next
  // call.
  State& s = state();
  to_tensor_native_ = s.own_to_tensor.native();
  run_native_ = s.own_run.native();
  // Either geometry name replaced sends the shift through both as the module holds them.
  shift_native_ = s.affine_translate.native() && s.transform_points.native();
}

py::object TileOps::to_tensor(py::handle chips, py::handle device) const {
  // The qualified name is needed, since inside the class a plain to_tensor would find this member
  // and not the free function.
  if (to_tensor_native_) return tilerun::to_tensor(chips, device);
  return state().own_to_tensor.get()(chips, device);
}

py::object TileOps::run(py::handle model_fn, py::handle images, py::handle device, py::handle amp) const {
  if (run_native_) return run_model(model_fn, images, device, amp);
  return state().own_run.get()(model_fn, images, device, amp);
}

py::object TileOps::make_grid(py::handle width, py::handle height, py::handle chip, py::handle overlap) const {
  return state().make_grid.get()(width, height, chip, overlap);
}

py::object TileOps::extract_chip(py::handle image, py::handle x0, py::handle y0, py::handle w, py::handle h,
                                 py::handle pad_value) const {
  return state().extract_chip.get()(image, x0, y0, w, h, pad_value);
}

py::object TileOps::letterbox(py::handle size_hw, py::handle pad_value) const {
  return state().letterbox.get()(size_hw, pad_value);
}

py::object TileOps::sample(py::handle image) const {
  // A new list is made per call, so no two samples share their `lines`.
  return state().sample.get()(py::arg("image") = image, py::arg("lines") = py::list());
}

py::object TileOps::line_inst(py::handle points, py::handle category_id, py::handle score,
                              py::handle cut_ends) const {
  return state().line_inst.get()(points, category_id, py::arg("score") = score, py::arg("cut_ends") = cut_ends);
}

py::object TileOps::stitch_params() const { return state().stitch_params.get()(); }

py::object TileOps::cut_flags(const host::Points& local, py::handle x0, py::handle y0, py::handle chip,
                              py::handle image_w, py::handle image_h, py::handle eps) const {
  // chip goes in twice, as width and as height, because chips are square.
  return state().cut_flags.get()(local, x0, y0, chip, chip, image_w, image_h, py::arg("eps") = eps);
}

py::object TileOps::fragment(py::handle points, py::handle category_id, py::handle score, py::handle cut_ends,
                             int64_t chip_idx) const {
  return state().fragment.get()(py::arg("points") = points, py::arg("category_id") = category_id,
                                py::arg("score") = score, py::arg("cut_ends") = cut_ends,
                                py::arg("chip_idx") = chip_idx);
}

py::object TileOps::stitch(py::handle fragments, py::handle params, py::handle labelspace,
                           bool straighten_2pt) const {
  return state().stitch.get()(fragments, params, py::arg("labelspace") = labelspace,
                              py::arg("straighten_2pt") = py::bool_(straighten_2pt));
}

py::object TileOps::shifted(const host::Points& local, py::handle x0, py::handle y0) const {
  State& s = state();
  if (shift_native_) {
    // The view borrows local's memory, so local must outlive the translate call; the result is a
    // separate array. With x0 = 100 and y0 = 200, the chip point (3, 4) becomes (103, 204).
    geom::PolyView v{local.data(), static_cast<size_t>(local.shape(0))};
    return host::to_points(geom::translate(v, host::to_double(x0), host::to_double(y0)));
  }
  return s.transform_points.get()(local, s.affine_translate.get()(x0, y0));
}

}  // namespace tavrel::tilerun

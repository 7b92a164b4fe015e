// Model runs and whole-image prediction: _to_tensor, _run and predict_whole.
#include <pybind11/pybind11.h>

#include "infer/tilerun/ops.h"
#include "infer/tilerun/settings.h"
#include "infer/tilerun/state.h"
#include "infer/tilerun/torch.h"

namespace tavrel::tilerun {

namespace {

py::object predict_whole(py::object source, py::object model_fn, py::object labelspace, py::object size_hw,
                         py::object eval_cfg, py::object device, py::object amp, py::object pad_value) {
  GradOff no_grad;
  py::object postprocess = bind_postprocess();
  TileOps ops;
  py::object image = source.attr("full")();
  py::object letterbox = ops.letterbox(size_hw, pad_value);
  py::object sample = ops.sample(image);
  image = py::none();
  py::object boxed = letterbox(sample, py::none());
  sample = py::none();
  py::list batch_images;
  batch_images.append(boxed.attr("image"));
  py::object batch = ops.to_tensor(batch_images, device);
  py::object outputs = ops.run(model_fn, batch, device, amp);
  batch = py::none();
  PostSettings s = read_post_settings(eval_cfg);
  bool straighten = read_straighten(eval_cfg);
  py::list to_image;
  to_image.append(boxed.attr("M_src"));
  py::object size_wh = py::make_tuple(boxed.attr("width"), boxed.attr("height"));
  py::object per_image = call_postprocess(postprocess, outputs, labelspace, size_wh, to_image, s, straighten);
  return per_image[py::int_(0)];
}

}  // namespace

void add_runs(py::module_ m) {
  m.def("_to_tensor", [](py::object chips, py::object device) { return to_tensor(chips, device); },
        py::arg("chips"), py::arg("device"),
        "(H, W, 3) uint8 windows as one (B, 3, H, W) float32 tensor in [0, 1] on `device`.");
  m.def("_run",
        [](py::object model_fn, py::object images, py::object device, py::object amp) {
          return run_model(model_fn, images, device, amp);
        },
        py::arg("model_fn"), py::arg("images"), py::arg("device"), py::arg("amp"),
        "model_fn(images), under CUDA autocast for \"bf16\"/\"fp16\" on a CUDA device.");
  state().own_to_tensor.capture(m, "_to_tensor");
  state().own_run.capture(m, "_run");
  m.def("predict_whole", &predict_whole, py::arg("source"), py::arg("model_fn"), py::arg("labelspace"),
        py::arg("size_hw"), py::arg("eval_cfg"), py::arg("device"), py::arg("amp") = "bf16",
        py::arg("pad_value") = 114,
        "Predictions on the whole image, letterboxed to size_hw, in source-image pixels.");
}

}  // namespace tavrel::tilerun

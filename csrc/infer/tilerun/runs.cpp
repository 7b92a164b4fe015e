// Model runs and whole-image prediction: _to_tensor, _run and predict_whole.
#include <pybind11/pybind11.h>

#include "infer/tilerun/blas_threads.h"
#include "infer/tilerun/checks.h"
#include "infer/tilerun/ops.h"
#include "infer/tilerun/settings.h"
#include "infer/tilerun/state.h"
#include "infer/tilerun/torch.h"

namespace tavrel::tilerun {

namespace {

py::object predict_whole(py::object source, py::object model_fn, py::object labelspace, py::object size_hw,
                         py::object eval_cfg, py::object device, py::object amp, host::IntArg pad_value) {
  GradOff no_grad;
  BlasHeldToOne blas_one_thread;
  py::object postprocess = bind_postprocess();
  check_source(source);
  check_device(device);
  TileOps ops;
  py::object image = checked_pixels(source.attr("full")(), [] { return std::string("source.full()"); }, std::nullopt, std::nullopt);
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
  m.def("_to_tensor",
        [](py::object chips, py::object device) { return host::TensorArg(to_tensor(chips, device)); },
        py::arg("chips"), py::arg("device"),
        "A list of (H, W, 3) uint8 windows as one contiguous (B, 3, H, W) float32 tensor in [0, 1] on\n"
        "device, each value v / 255 as NumPy divides it. Other windows (another dtype, layout or\n"
        "channel count) go through NumPy's own stack and division; an empty or ragged list is its\n"
        "ValueError.");
  m.def("_run",
        [](py::object model_fn, py::object images, py::object device, py::object amp) {
          return run_model(model_fn, images, device, amp);
        },
        py::arg("model_fn"), py::arg("images"), py::arg("device"), py::arg("amp"),
        "model_fn(images) for a batch images, (B, 3, H, W), and its outputs as the model returns them:\n"
        "under CUDA autocast in bfloat16 for amp \"bf16\" or float16 for \"fp16\" when device.type is\n"
        "\"cuda\", as it is otherwise.");
  state().own_to_tensor.capture(m, "_to_tensor");
  state().own_run.capture(m, "_run");
  m.def("predict_whole", &predict_whole, py::arg("source"), py::arg("model_fn"), py::arg("labelspace"),
        py::arg("size_hw"), py::arg("eval_cfg"), py::arg("device"), py::arg("amp") = "bf16",
        py::arg("pad_value") = 114,
        "Predictions on the whole image of source (an ImageSource), in its pixels.\n\n"
        "The image (source.full()) is letterboxed to size_hw = (H, W), padded with pad_value, and run\n"
        "once through model_fn as a (1, 3, H, W) float32 tensor in [0, 1] on device, without gradients\n"
        "(under CUDA autocast for amp \"bf16\" or \"fp16\" on a CUDA device). The post-processor then\n"
        "keeps the detections that eval_cfg allows: \"score_thresh\" and \"max_det\" (required),\n"
        "\"nms_chamfer_px\" (20.0) and \"straighten_2pt\" (True), read when the call needs them.\n"
        "Returns the image's records, {\"points\": (N, 2) float64, \"category_id\", \"score\"}, best\n"
        "score first, as the post-processor gives them (not clipped to the image).\n\n"
        "source must be an ImageSource whose full() is an (H, W, 3) uint8 array, and device a\n"
        "torch.device (TypeError or ValueError otherwise). The BLAS's own thread pool is held to one\n"
        "thread while the call runs, and the caller's setting restored after, as in predict_tiled.");
}

}  // namespace tavrel::tilerun

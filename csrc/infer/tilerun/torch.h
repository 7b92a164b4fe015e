// The tensor side of inference, kept in the module's one translation unit that includes torch:
// batch conversion, one model run under the requested precision, and the no-gradient region.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::tilerun {
namespace py = pybind11;

// A list of (H, W, 3) uint8 windows as one contiguous (B, 3, H, W) float32 tensor in [0, 1] on
// `device`.
py::object to_tensor(py::handle chips, py::handle device);

// model_fn(images), under CUDA autocast in bfloat16 ("bf16") or float16 ("fp16") when the
// device's type is "cuda"; otherwise in plain float32.
py::object run_model(py::handle model_fn, py::handle images, py::handle device, py::handle amp);

// Gradient recording off for the lifetime of the object, the previous mode restored after.
class GradOff {
 public:
  GradOff();
  ~GradOff();
  GradOff(const GradOff&) = delete;
  GradOff& operator=(const GradOff&) = delete;

 private:
  bool previous_;
};

}  // namespace tavrel::tilerun

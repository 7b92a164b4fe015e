#include "infer/tilerun/torch.h"

#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <algorithm>
#include <vector>

#include "core/tilerun/pixels.h"
#include "host/host.h"
#include "host/memory.h"
#include "host/torch_errors.h"
#include "infer/tilerun/state.h"

namespace tavrel::tilerun {
namespace {

// Windows that the C++ loop can read directly: same-shape, C-contiguous (H, W, 3) uint8.
bool conforming(const std::vector<py::array>& arrays) {
  // An empty batch is refused here, which also keeps the read of arrays[0] below valid.
  if (arrays.empty()) return false;
  const py::array& first = arrays[0];
  for (const py::array& a : arrays) {
    if (!a.dtype().is(py::dtype::of<uint8_t>()) || a.ndim() != 3 || a.shape(2) != 3 ||
        !(a.flags() & py::array::c_style))
      return false;
    if (a.shape(0) != first.shape(0) || a.shape(1) != first.shape(1)) return false;
  }
  return true;
}

// The array library's own route, for anything else (and its errors for empty or ragged lists).
py::object to_tensor_numpy(py::handle chips, py::handle device) {
  State& s = state();
  py::object np = s.numpy;
  py::object stacked = np.attr("stack")(chips);
  // The cast comes before the division so that the quotient stays float32; dividing uint8 directly
  // would give float64.
  py::object scaled = np.attr("true_divide")(stacked.attr("astype")(np.attr("float32")), 255.0);
  py::object t = s.torch.attr("from_numpy")(scaled);
  // permute only changes the strides, so contiguous is needed to lay the data out channel first.
  return t.attr("permute")(0, 3, 1, 2).attr("contiguous")().attr("to")(device);
}

// model_fn(images), its tensor library's allocator failure (a RuntimeError naming the library's
// source file) raised as the host's MemoryError, from the original.
py::object call_model(py::handle model_fn, py::handle images) {
  try {
    return model_fn(images);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    std::optional<std::string> text = host::allocator_failure_text(host::to_str(e.value()));
    if (!text) throw;
    std::string shape = PyObject_HasAttrString(images.ptr(), "shape")
                            ? " of shape " + host::repr(py::module_::import("builtins").attr("tuple")(
                                                  images.attr("shape")))
                            : std::string();
    py::raise_from(e, PyExc_MemoryError, (*text + " while the model ran on a batch" + shape).c_str());
    throw py::error_already_set();
  }
}

}  // namespace

py::object to_tensor(py::handle chips, py::handle device) {
  std::vector<py::array> arrays;
  if (PyList_Check(chips.ptr()) || PyTuple_Check(chips.ptr())) {
    for (py::handle c : chips) {
      if (!py::isinstance<py::array>(c)) {
        arrays.clear();
        break;
      }
      arrays.push_back(py::reinterpret_borrow<py::array>(c));
    }
  }
  if (!conforming(arrays)) return to_tensor_numpy(chips, device);
  const int64_t n = static_cast<int64_t>(arrays.size()), h = arrays[0].shape(0), w = arrays[0].shape(1);
  at::Tensor out = torch::empty({n, 3, h, w}, torch::kFloat32);
  std::vector<const uint8_t*> ptrs;
  for (const py::array& a : arrays) ptrs.push_back(static_cast<const uint8_t*>(a.data()));
  {
    py::gil_scoped_release nogil;
    // Rows shared out over torch's own threads, as the model's first layers share theirs.
    float* dst = out.data_ptr<float>();
    at::parallel_for(0, n * h, std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1)), [&](int64_t begin, int64_t end) {
      tiles::hwc_u8_to_chw_f32(ptrs.data(), ptrs.size(), static_cast<size_t>(h), static_cast<size_t>(w), dst,
                               static_cast<size_t>(begin), static_cast<size_t>(end));
    });
  }
  return py::cast(out).attr("to")(device);
}

py::object run_model(py::handle model_fn, py::handle images, py::handle device, py::handle amp) {
  py::object device_type = device.attr("type");
  const char* dtype_name = nullptr;
  if (host::compare(device_type, py::str("cuda"))) {
    if (host::compare(amp, py::str("bf16"))) dtype_name = "bfloat16";
    else if (host::compare(amp, py::str("fp16"))) dtype_name = "float16";
  }
  if (!dtype_name) return call_model(model_fn, images);
  py::object torch_mod = state().torch;
  py::object region = torch_mod.attr("autocast")(py::arg("device_type") = "cuda",
                                                 py::arg("dtype") = torch_mod.attr(dtype_name));
  py::object exit = region.attr("__exit__");
  region.attr("__enter__")();
  py::object result;
  try {
    result = call_model(model_fn, images);
  } catch (py::error_already_set& e) {
    // Leave the region with the model's exception, as a `with` statement does.
    if (host::truth(exit(e.type(), e.value(), e.trace()))) return py::none();
    throw;
  }
  exit(py::none(), py::none(), py::none());
  return result;
}

void register_errors() { host::register_torch_error_translation(); }

// Saving the mode instead of assuming it was on lets nested objects unwind correctly: an inner one
// restores "off", the outer one the caller's mode.
GradOff::GradOff() : previous_(c10::GradMode::is_enabled()) { c10::GradMode::set_enabled(false); }
GradOff::~GradOff() { c10::GradMode::set_enabled(previous_); }

}  // namespace tavrel::tilerun

// Torch modules only (header-only, since the host library itself does not link torch):
// errors of the tensor library reach the caller with the host types the tensor library itself
// uses (IndexError, ValueError, TypeError, RuntimeError, ...) and without a C++ backtrace.
#pragma once
#include <torch/csrc/Exceptions.h>
#include <pybind11/pybind11.h>

namespace tavrel::host {

inline void register_torch_error_translation() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const c10::Error&) {
      torch::translate_exception_to_python(std::current_exception());
    }
  });
}

}  // namespace tavrel::host

// Torch modules only (header-only, since the host library itself does not link torch):
// errors of the tensor library reach the caller with the host types the tensor library itself
// uses (IndexError, ValueError, TypeError, RuntimeError, ...) and without a C++ backtrace; its
// CPU allocator's failure, which it reports as a RuntimeError naming its own source file, is the
// host's MemoryError.
#pragma once
#include <torch/csrc/Exceptions.h>
#include <pybind11/pybind11.h>

#include "host/memory.h"

namespace tavrel::host {

inline void register_torch_error_translation() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const c10::Error& e) {
      if (std::optional<std::string> text = allocator_failure_text(e.what_without_backtrace()))
        PyErr_SetString(PyExc_MemoryError, text->c_str());
      else
        torch::translate_exception_to_python(std::current_exception());
    }
  });
}

}  // namespace tavrel::host

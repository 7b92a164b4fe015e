// C++ errors that reach a binding without being handled on the way (memory exhausted, a size
// beyond what a container holds) become the host's MemoryError, as the host reports running out
// of memory, instead of pybind11's text with a C++ type name in it.
#pragma once
#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace tavrel::host {

inline void register_std_error_translation() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      PyErr_NoMemory();
    }
  });
}

}  // namespace tavrel::host

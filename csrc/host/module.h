// TAVREL_MODULE(name, m) { ... }: the module entry point, as PYBIND11_MODULE, except that an
// error raised while the module initialises (an ImportError for a missing outside name, above
// all) reaches the importer as it was raised, instead of a bare "initialization failed".
#pragma once
#include <pybind11/pybind11.h>

#include "host/errors.h"

// The macro ends in the header of the init function, so the braces written after it become that
// function's body, with `variable` as its module parameter. The entry point registers the error
// translation before running the body, so that it is in place for whatever the body does. A host
// exception is put back as the current error and null is returned, which tells the importer that
// loading failed. That handler must stay first: error_already_set derives from std::exception, and
// the second handler would turn it into an ImportError carrying only its text. Other C++
// exceptions do become such an ImportError.
#define TAVREL_MODULE(name, variable)                                                          \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(tavrel_module_def_, name);            \
  static void PYBIND11_CONCAT(tavrel_init_, name)(::pybind11::module_&);                       \
  PYBIND11_PLUGIN_IMPL(name) {                                                                 \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,    \
                                                          &PYBIND11_CONCAT(tavrel_module_def_, name)); \
    try {                                                                                      \
      ::tavrel::host::register_error_translation();                                            \
      PYBIND11_CONCAT(tavrel_init_, name)(m);                                                  \
      return m.ptr();                                                                          \
    } catch (::pybind11::error_already_set & e) {                                              \
      e.restore();                                                                             \
      return nullptr;                                                                          \
    } catch (const std::exception& e) {                                                        \
      PyErr_SetString(PyExc_ImportError, e.what());                                            \
      return nullptr;                                                                          \
    }                                                                                          \
  }                                                                                            \
  void PYBIND11_CONCAT(tavrel_init_, name)(::pybind11::module_ & (variable))

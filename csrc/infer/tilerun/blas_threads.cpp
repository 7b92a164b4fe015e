#include "infer/tilerun/blas_threads.h"

#include "infer/tilerun/state.h"

namespace tavrel::tilerun {
namespace {

// threadpoolctl's controller, made at the first prediction: finding the loaded thread pools
// walks every loaded library (about a millisecond), and the BLAS that torch loaded is loaded by
// then. Without threadpoolctl predictions still run, with the BLAS as the caller left it.
py::object controller() {
  State& s = state();
  if (!s.blas_controller) {
    try {
      s.blas_controller = py::module_::import("threadpoolctl").attr("ThreadpoolController")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      s.blas_controller = py::none();
    }
  }
  return s.blas_controller;
}

}  // namespace

BlasHeldToOne::BlasHeldToOne() {
  State& s = state();
  if (s.blas_holders == 0) {
    py::object c = controller();
    s.blas_limiter = c.is_none() ? py::none() : c.attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
  }
  ++s.blas_holders;
}

BlasHeldToOne::~BlasHeldToOne() {
  State& s = state();
  if (--s.blas_holders > 0) return;
  py::object limiter = std::move(s.blas_limiter);
  s.blas_limiter = py::object();
  if (!limiter || limiter.is_none()) return;
  // Runs while an exception may be on its way out: keep it, and never throw from here.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    limiter.attr("restore_original_limits")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("restoring the BLAS thread count");
  } catch (...) {
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace tavrel::tilerun

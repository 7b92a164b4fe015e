#include "host/interrupt.h"

#include <pybind11/pybind11.h>

namespace tavrel::host {
namespace py = pybind11;

bool pending_signal_raised() {
  // Re-entrant: with the lock already held this only counts a nesting level.
  PyGILState_STATE state = PyGILState_Ensure();
  bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace tavrel::host

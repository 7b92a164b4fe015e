// Putting host containers back as a call found them, when a signal stops the call part way
// (Ctrl-C: nothing is left half-changed). A call keeps each item or length before it changes it;
// an interrupted call undoes them, newest first, and the signal's exception goes on unchanged.
//
//   host::UndoLog log;
//   host::undo_on_interrupt(log, [&] { log.keep_item(counts, key); counts[key] = ...; });
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "core/interrupt/interrupt.h"

namespace tavrel::host {
namespace py = pybind11;

class UndoLog {
 public:
  // container[key] as it is now, or its absence; plain dicts and lists only (others are left).
  void keep_item(py::handle container, py::handle key);
  // The length of a plain list now: undo cuts it back to this.
  void keep_length(py::handle list);
  // obj.name as it is now.
  void keep_attr(py::handle obj, const char* name);
  // Everything kept, put back newest first. The host's pending exception, if any, survives it;
  // a step that fails is passed over so that the others still run.
  void undo() noexcept;

 private:
  enum class Kind { item, length, attr };
  struct Entry {
    Kind kind;
    py::object target, key, value;  // value: null for an absent item
    Py_ssize_t length = 0;
  };
  std::vector<Entry> entries_;
};

// f(), undoing `log` when a signal stops it (interrupt::Stopped, or a KeyboardInterrupt raised
// by host code that f called).
template <typename F>
auto undo_on_interrupt(UndoLog& log, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const interrupt::Stopped&) {
    log.undo();
    throw;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) log.undo();
    throw;
  }
}

}  // namespace tavrel::host

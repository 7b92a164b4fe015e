// Ctrl-C for the host's callers: while a SignalWatch lives, the long loops of the cores (and of
// the host layer's own walks over host objects) ask the host about pending signals about every
// 0.1 s of work, taking the host's lock for the moment of the question if the loop runs without
// it. A signal whose handler raises (SIGINT's KeyboardInterrupt) stops the loop with
// interrupt::Stopped, which every module turns back into the pending host exception.
//
//   host::SignalWatch watch;            // at the start of a public call, the lock held
//   { py::gil_scoped_release free; core_loop(); }   // core_loop calls interrupt::tick()
#pragma once
#include "core/interrupt/interrupt.h"

namespace tavrel::host {

// Runs the host's pending signal handlers; true when one raised (its exception is then pending).
// Callable with or without the host's lock.
bool pending_signal_raised();

class SignalWatch {
 public:
  SignalWatch() : watch_(&pending_signal_raised) {}

 private:
  interrupt::Watch watch_;
};

// For loops that hold the host's lock and call into the host: raises the pending exception at once
// (as py::error_already_set) when a signal handler raised.
void check_signals();

}  // namespace tavrel::host

// The host's cyclic garbage collector paused while a call creates a great many objects: every
// collection on the way would walk all the containers made so far, which costs more than the
// creation itself. The collector's previous state comes back however the call ends, and a
// collector the caller disabled stays disabled.
#pragma once
#include <Python.h>

namespace tavrel::host {

class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace tavrel::host

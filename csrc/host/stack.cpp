/*
 * Measures how much of the current thread's stack remains and turns that into a recursion limit or
 * a RecursionError. The bounds are looked up once per thread, and the remaining room is then
 * recomputed from the current frame's address on each request.
 */
#include "host/stack.h"

#include <pthread.h>

#include <cstdint>
#include <string>

namespace tavrel::host {

namespace {

struct Bounds {
  uintptr_t floor = 0, top = 0;  // lowest usable address (the stack grows down) and the end
};

// This thread's stack, found once per thread; both 0 when the system cannot tell.
const Bounds& bounds() {
  thread_local Bounds b = [] {
    Bounds out;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return out;
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    int got = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    if (got != 0 || addr == nullptr || size <= guard) return out;
    out.floor = reinterpret_cast<uintptr_t>(addr) + guard;
    out.top = reinterpret_cast<uintptr_t>(addr) + size;
    return out;
  }();
  return b;
}

}  // namespace

size_t stack_left() {
  const Bounds& b = bounds();
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Unknown bounds are both 0, so any real address lies above top and the answer is SIZE_MAX,
  // which means no limit.
  if (here <= b.floor || here > b.top) return SIZE_MAX;
  return here - b.floor;
}

size_t depth_budget(size_t bytes_per_level) {
  size_t left = stack_left();
  if (left == SIZE_MAX) return SIZE_MAX;
  // With 1000 bytes left beyond the margin and 300 per level, the budget is 3; bytes_per_level
  // must not be 0.
  return left > kStackMargin ? (left - kStackMargin) / bytes_per_level : 0;
}

void check_stack(const char* where) {
  if (stack_left() >= kStackMargin) return;
  PyErr_SetString(PyExc_RecursionError, (std::string("maximum recursion depth exceeded") + where).c_str());
  throw py::error_already_set();
}

RecursionGuard::RecursionGuard(const char* where) {
  check_stack(where);
  // When this throws, the constructor has not finished, so the guard's destructor does not run.
  if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

}  // namespace tavrel::host

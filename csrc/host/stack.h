// The C stack left to the calling thread, for recursive walks over caller data (nested lists and
// dicts of a JSON value, for example). The host's recursion limit counts frames, not bytes, and a
// caller may raise it far beyond what a small thread stack holds; these checks follow the bytes
// actually left, so deep data raises RecursionError instead of overflowing the stack.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace tavrel::host {
namespace py = pybind11;

// What a walk keeps in reserve below its last check: room for one more level of its own frames,
// the host calls a level makes (str(), items() of a dict subclass) and the raising of the error.
inline constexpr size_t kStackMargin = 64 << 10;

// Bytes between the caller's frame and the end of its thread's stack; SIZE_MAX when the bounds
// are unknown (a stack the thread did not start on, for example).
size_t stack_left();

// How many levels of `bytes_per_level` fit in the stack left, keeping kStackMargin in reserve.
size_t depth_budget(size_t bytes_per_level);

// Raises the host's RecursionError("maximum recursion depth exceeded" + where) when fewer than
// kStackMargin bytes are left.
void check_stack(const char* where);

// One level of a recursive walk: the stack check and the host's own recursion limit (both raise
// RecursionError with the host's message, `where` appended as the host appends it).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where);
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tavrel::host

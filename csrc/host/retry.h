// System calls retried after an interruption, a bounded number of times.
#pragma once
#include <errno.h>

namespace tavrel::host {

// Calls f() again while it fails with EINTR, a bounded number of times (a signal storm then ends
// as the EINTR error rather than a call that never returns).
constexpr int kInterruptedRetries = 1000;
template <typename F>
auto retry_interrupted(F&& f) {
  auto r = f();
  for (int i = 0; r < 0 && errno == EINTR && i < kInterruptedRetries; ++i) r = f();
  return r;
}

}  // namespace tavrel::host

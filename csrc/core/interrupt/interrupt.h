// Stopping long loops on request. A loop that can run for more than a fraction of a second calls
// tick() once per unit of its work; about every 0.1 s of work the loop's caller is asked whether
// to stop (the host layer answers with the host's pending signals, so Ctrl-C reaches a loop that
// runs without the host's lock). A stop is the exception Stopped, thrown out of tick(): a loop
// keeps the changes it makes to its caller's state until it has finished, so nothing is left
// half-changed.
//
// The asker is per thread and scoped: a binding installs it for the span of one call (Watch);
// without one, tick() never stops anything. Header only: every module that compiles a core gets
// its own copy, and a module only ever sees the asker its own binding installed.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>

namespace tavrel::interrupt {

// The loop was asked to stop. The asker has already recorded why (the host's pending exception).
struct Stopped final : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

using Ask = bool (*)();  // true: stop now

class Poll {
 public:
  // One unit of work done. Cheap: the clock is read every `stride_` units, and the stride adapts
  // so that clock reads come about every 50 to 500 microseconds whatever a unit costs.
  void tick() {
    if (ask_ != nullptr && ++count_ >= stride_) slow();
  }

  // A new loop begins whose units may cost far more than the last loop's: a stride grown on
  // cheap units would otherwise leave seconds between clock reads. The time since the last
  // question is kept.
  void restart() {
    count_ = 0;
    stride_ = 1;
  }

  Ask ask_ = nullptr;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kAskEvery = std::chrono::milliseconds(100);
  static constexpr auto kReadAtLeast = std::chrono::microseconds(50);
  static constexpr auto kReadAtMost = std::chrono::microseconds(500);

  void slow() {
    count_ = 0;
    Clock::time_point now = Clock::now();
    auto since_read = now - last_read_;
    last_read_ = now;
    if (since_read < kReadAtLeast && stride_ < (uint32_t{1} << 24)) stride_ *= 2;
    else if (since_read > kReadAtMost && stride_ > 1) stride_ /= 2;
    if (now - last_ask_ < kAskEvery) return;
    last_ask_ = now;
    if (ask_()) throw Stopped{};
  }

  uint32_t count_ = 0;
  uint32_t stride_ = 1;
  Clock::time_point last_read_ = Clock::now();
  Clock::time_point last_ask_ = last_read_;

  friend class Watch;
};

// The calling thread's poll. A hot loop may hold the reference for its span.
inline Poll& current() {
  static thread_local Poll poll;
  return poll;
}

inline void tick() { current().tick(); }

// The calling thread's poll, its stride started over for a new loop (Poll::restart).
inline Poll& loop() {
  Poll& poll = current();
  poll.restart();
  return poll;
}

// Installs `ask` as the calling thread's asker while it lives; the one before is restored after.
// Nested watches (a public call that calls another) keep one clock.
class Watch {
 public:
  explicit Watch(Ask ask) : poll_(current()), saved_(poll_.ask_) {
    if (saved_ == nullptr) {
      poll_.count_ = 0;
      poll_.last_read_ = poll_.last_ask_ = Poll::Clock::now();
    }
    poll_.ask_ = ask;
  }
  ~Watch() { poll_.ask_ = saved_; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Poll& poll_;
  Ask saved_;
};

}  // namespace tavrel::interrupt

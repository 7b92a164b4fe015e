// Flushes of many files to the device, handed to the kernel together (io_uring) at `wait`: they
// run side by side, so the file system's journal commits many of them at once instead of one
// after the other. (Handed over while files are still being created, flushes and device writes
// slow the creation down as much as they gain: each takes the journal that the next creation
// needs.) Where io_uring is not available, each file's device writes are started from the
// caller's thread when it is queued, and the flushes run in turn.
#pragma once
#include <cstddef>
#include <vector>

namespace tavrel::host {

class FlushQueue {
 public:
  FlushQueue();
  // Waits for the flushes still in flight (their descriptors must stay open until then).
  ~FlushQueue();
  FlushQueue(const FlushQueue&) = delete;
  FlushQueue& operator=(const FlushQueue&) = delete;

  // Queues the flush (fsync) of `fd`, which stays open until `wait`.
  void push(int fd);
  // Flushes every queued file and waits for them (the caller releases the GIL); `errors` gets,
  // in the order of `push`, 0 or the errno of each flush. The queue is empty afterwards.
  void wait(std::vector<int>& errors);

 private:
  struct Ring;

  Ring* ring_ = nullptr;      // null: no io_uring (or none needed yet)
  bool tried_ = false;        // the ring was asked for
  bool ring_failed_ = false;  // the kernel refused a request: the rest goes without the ring
  std::vector<int> queued_;
};

}  // namespace tavrel::host

// File operations of a batch handed to the kernel together (io_uring, through liburing), so that they run side by
// side: the flushes of many files to the device (the file system's journal then commits many of
// them at once instead of one after the other), and their renames. (Handed over while files are
// still being created, flushes and device writes slow the creation down as much as they gain:
// each takes the journal that the next creation needs; so they all go at `flush`.) Where
// io_uring is not available (an old kernel, a sandbox that refuses it, no descriptor left for the
// ring) or fails part-way, each file's device writes are started from the caller's thread when
// it is queued, and the operations run in turn. Every retry is bounded.
#pragma once
#include <cstddef>
#include <vector>

namespace tavrel::host {

class IoBatch {
 public:
  IoBatch();
  // Waits for the flushes still in flight (their descriptors must stay open until then).
  ~IoBatch();
  IoBatch(const IoBatch&) = delete;
  IoBatch& operator=(const IoBatch&) = delete;

  // Queues the flush (fsync) of `fd`, which stays open until `flush`.
  void push_flush(int fd);
  // Flushes every queued file and waits for them (the caller releases the GIL); `errors` gets,
  // in the order of `push_flush`, 0 or the errno of each flush. The queue is empty afterwards.
  void flush(std::vector<int>& errors);
  // Forgets the queued flushes without running them (after a failure to queue them all).
  void drop_flushes() noexcept { flushes_.clear(); }
  // Closes the ring when it is idle, so that its descriptor serves elsewhere; the batch goes on
  // without it. False when there is no idle ring to close.
  bool release_ring() noexcept;

  // renameat(folder, from, folder, to) for each, side by side; `errors` as for `flush`. The names
  // must live until the call returns.
  struct Rename {
    int folder;
    const char* from;
    const char* to;
  };
  void rename(const std::vector<Rename>& renames, std::vector<int>& errors);

 private:
  struct Ring;
  // Runs n operations through the ring (prepare(entry, i)) or, without it, alone(i) -> errno.
  template <typename Prepare, typename Alone>
  void run(size_t n, Prepare prepare, Alone alone, std::vector<int>& errors);

  Ring* ring_ = nullptr;      // null: no io_uring (or none needed yet)
  bool tried_ = false;        // the ring was asked for
  bool ring_failed_ = false;  // the kernel refused a request: the rest goes without the ring
  std::vector<int> flushes_;
};

}  // namespace tavrel::host

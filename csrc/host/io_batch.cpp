#include "host/io_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>  // renameat
#include <unistd.h>

#include <cstdint>

#include "host/retry.h"

namespace tavrel::host {

namespace {

// Times a submission may come back interrupted or short of resources, in a row, before the ring
// is given up for the rest of the batch (the operations then run in turn).
constexpr int kSubmitRetries = 100;

}  // namespace

struct IoBatch::Ring {
  io_uring ring;
  bool opened = false;  // a ring that failed to open holds nothing to release
  unsigned entries = 0, prepared = 0, in_flight = 0;

  bool open(unsigned want) {
    opened = io_uring_queue_init(want, &ring, 0) == 0;
    if (opened) entries = ring.sq.ring_entries;
    return opened;
  }
  ~Ring() {
    if (opened) io_uring_queue_exit(&ring);
  }

  io_uring_sqe* next(uint64_t tag) {
    io_uring_sqe* e = io_uring_get_sqe(&ring);  // null only for a full queue
    if (!e) return nullptr;
    io_uring_sqe_set_data64(e, tag);
    ++prepared;
    return e;
  }

  // Hands the prepared requests to the kernel and waits for a completion. False when the kernel
  // refuses them, or when rounds without progress (interrupted, short of resources, nothing
  // taken) come kSubmitRetries times in a row; the ring is then given up. What it did not take
  // stays unrun: the kernel reads the submission ring only when asked to submit, which a given-up
  // ring never is again.
  bool enter() {
    int r = io_uring_submit_and_wait(&ring, 1);
    if (r >= 0) {
      unsigned taken = static_cast<unsigned>(r) < prepared ? static_cast<unsigned>(r) : prepared;
      in_flight += taken;
      prepared -= taken;
      if (taken > 0 || prepared == 0) {
        idle_rounds = 0;
        return true;
      }
    } else if (r != -EINTR && !((r == -EAGAIN || r == -EBUSY) && in_flight > 0)) {
      return false;
    }
    return ++idle_rounds < kSubmitRetries;
  }

  // Waits for one completion of the requests in flight; false when waiting fails for good.
  bool wait() {
    io_uring_cqe* c = nullptr;
    for (int tries = 0; tries < kSubmitRetries; ++tries) {
      int r = io_uring_wait_cqe(&ring, &c);
      if (r == 0) return true;
      if (r != -EINTR && r != -EAGAIN) break;
    }
    return false;
  }

  // Takes the completions there are: each(tag, errno or 0).
  template <typename F>
  void complete(F&& each) {
    io_uring_cqe* c;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, c) {
      each(io_uring_cqe_get_data64(c), c->res < 0 ? -c->res : 0);
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    in_flight -= seen;
  }

 private:
  int idle_rounds = 0;
};

IoBatch::IoBatch() = default;

IoBatch::~IoBatch() {
  if (ring_) {
    // Requests still in flight hold their files themselves; only their completions are awaited.
    while (ring_->in_flight > 0 && ring_->wait()) ring_->complete([](uint64_t, int) {});
    delete ring_;
  }
}

void IoBatch::push_flush(int fd) {
  if (!tried_) {
    // Made on first use: a call that writes nothing sets up nothing.
    tried_ = true;
    Ring* r = new Ring();
    if (r->open(256)) ring_ = r;
    else delete r;
  }
  flushes_.push_back(fd);
  // Without the ring, the device writes start now, from this thread.
  if (!ring_) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool IoBatch::release_ring() noexcept {
  if (!ring_ || ring_->in_flight > 0 || !flushes_.empty()) return false;
  delete ring_;
  ring_ = nullptr;
  tried_ = true;
  return true;
}

template <typename Prepare, typename Alone>
void IoBatch::run(size_t n, Prepare prepare, Alone alone, std::vector<int>& errors) {
  errors.assign(n, 0);
  std::vector<char> finished(n, 0);
  if (ring_ && !ring_failed_) {
    auto take = [&](uint64_t tag, int err) {
      // A kernel whose ring lacks the operation (renames came in 5.11) says EINVAL: that one
      // runs alone below instead.
      if (err == EINVAL || err == EOPNOTSUPP) return;
      errors[tag] = err;
      finished[tag] = 1;
    };
    size_t next = 0;
    while (!ring_failed_ && (next < n || ring_->in_flight > 0)) {
      for (; next < n && ring_->in_flight + ring_->prepared < ring_->entries; ++next) {
        io_uring_sqe* e = ring_->next(next);
        if (!e) break;
        prepare(e, next);
      }
      if (!ring_->enter()) ring_failed_ = true;
      ring_->complete(take);
    }
    // Should the ring fail part-way, what it still runs ends before anything is done again here.
    while (ring_->in_flight > 0 && ring_->wait()) ring_->complete(take);
    if (ring_->in_flight > 0) {
      // The ring can no longer be waited on: the requests it took may still run, so none of them
      // is run again, and their results stay unknown (EIO). The last `prepared` were never taken.
      for (size_t i = 0; i + ring_->prepared < next; ++i)
        if (!finished[i]) errors[i] = EIO, finished[i] = 1;
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!finished[i]) errors[i] = alone(i);
}

void IoBatch::flush(std::vector<int>& errors) {
  run(
      flushes_.size(), [&](io_uring_sqe* e, size_t i) { io_uring_prep_fsync(e, flushes_[i], 0); },
      [&](size_t i) { return retry_interrupted([&] { return ::fsync(flushes_[i]); }) == 0 ? 0 : errno; }, errors);
  flushes_.clear();
}

void IoBatch::rename(const std::vector<Rename>& renames, std::vector<int>& errors) {
  run(
      renames.size(),
      [&](io_uring_sqe* e, size_t i) {
        const Rename& r = renames[i];
        io_uring_prep_renameat(e, r.folder, r.from, r.folder, r.to, 0);
      },
      [&](size_t i) {
        const Rename& r = renames[i];
        return retry_interrupted([&] { return ::renameat(r.folder, r.from, r.folder, r.to); }) == 0 ? 0 : errno;
      },
      errors);
}

}  // namespace tavrel::host

#include "host/io_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavrel::host {

// A minimal io_uring: a submission ring and its completion ring.
struct IoBatch::Ring {
  int fd = -1;
  unsigned entries = 0;
  unsigned *sq_head = nullptr, *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
  unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
  io_uring_sqe* sqes = nullptr;
  io_uring_cqe* cqes = nullptr;
  void *sq_map = MAP_FAILED, *cq_map = MAP_FAILED;
  size_t sq_size = 0, cq_size = 0, sqes_size = 0;

  bool open(unsigned want) {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    fd = static_cast<int>(::syscall(__NR_io_uring_setup, want, &p));
    if (fd < 0) return false;
    entries = p.sq_entries;
    sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    sqes_size = p.sq_entries * sizeof(io_uring_sqe);
    sq_map = ::mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    cq_map = ::mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    void* s = ::mmap(nullptr, sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sq_map == MAP_FAILED || cq_map == MAP_FAILED || s == MAP_FAILED) {
      if (s != MAP_FAILED) ::munmap(s, sqes_size);
      return false;
    }
    char* sq = static_cast<char*>(sq_map);
    char* cq = static_cast<char*>(cq_map);
    sq_head = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
    sq_tail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    sqes = static_cast<io_uring_sqe*>(s);
    return true;
  }

  ~Ring() {
    if (sqes) ::munmap(sqes, sqes_size);
    if (cq_map != MAP_FAILED) ::munmap(cq_map, cq_size);
    if (sq_map != MAP_FAILED) ::munmap(sq_map, sq_size);
    if (fd >= 0) ::close(fd);
  }

  // The next entry of the submission ring, cleared and tagged (handed to the kernel by `enter`).
  io_uring_sqe* next(uint64_t tag) {
    unsigned tail = *sq_tail;
    unsigned i = tail & *sq_mask;
    io_uring_sqe* e = &sqes[i];
    std::memset(e, 0, sizeof *e);
    e->user_data = tag;
    sq_array[i] = i;
    __atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);
    ++prepared;
    return e;
  }

  // Hands the prepared requests to the kernel, waiting for `wait_for` completions; false when the
  // kernel refuses, and then what it did not take is withdrawn (it reads the ring only here).
  bool enter(unsigned wait_for) {
    for (;;) {
      long r = ::syscall(__NR_io_uring_enter, fd, prepared, wait_for, wait_for ? IORING_ENTER_GETEVENTS : 0,
                         nullptr, 0);
      unsigned taken = static_cast<unsigned>(r > 0 ? r : 0);
      in_flight += taken;
      prepared -= taken;
      if (r >= 0 && prepared == 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EBUSY) && in_flight > 0) {
        wait_for = 1;  // short of resources: let some requests finish first
        continue;
      }
      __atomic_store_n(sq_tail, __atomic_load_n(sq_head, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
      prepared = 0;
      return false;
    }
  }

  // Takes the completions there are: each(tag, errno or 0).
  template <typename F>
  void complete(F&& each) {
    unsigned head = *cq_head;
    unsigned tail = __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& c = cqes[head & *cq_mask];
      each(c.user_data, c.res < 0 ? -c.res : 0);
      --in_flight;
    }
    __atomic_store_n(cq_head, head, __ATOMIC_RELEASE);
  }

  unsigned prepared = 0, in_flight = 0;
};

IoBatch::IoBatch() = default;

IoBatch::~IoBatch() {
  if (ring_) {
    // Requests still in flight hold their files themselves; only their completions are awaited.
    while (ring_->in_flight > 0 && ring_->enter(1)) ring_->complete([](uint64_t, int) {});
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
      for (; next < n && ring_->in_flight + ring_->prepared < ring_->entries; ++next) prepare(ring_->next(next), next);
      if (!ring_->enter(1)) ring_failed_ = true;
      ring_->complete(take);
    }
    // Should the ring fail part-way, what it still runs ends before anything is done again here.
    while (ring_->in_flight > 0 && ring_->enter(1)) ring_->complete(take);
  }
  for (size_t i = 0; i < n; ++i)
    if (!finished[i]) errors[i] = alone(i);
}

void IoBatch::flush(std::vector<int>& errors) {
  run(
      flushes_.size(),
      [&](io_uring_sqe* e, size_t i) {
        e->opcode = IORING_OP_FSYNC;
        e->fd = flushes_[i];
      },
      [&](size_t i) { return ::fsync(flushes_[i]) == 0 ? 0 : errno; }, errors);
  flushes_.clear();
}

void IoBatch::rename(const std::vector<Rename>& renames, std::vector<int>& errors) {
  run(
      renames.size(),
      [&](io_uring_sqe* e, size_t i) {
        const Rename& r = renames[i];
        e->opcode = IORING_OP_RENAMEAT;
        e->fd = r.folder;
        e->addr = reinterpret_cast<uint64_t>(r.from);
        e->len = static_cast<uint32_t>(r.folder);
        e->addr2 = reinterpret_cast<uint64_t>(r.to);
      },
      [&](size_t i) {
        const Rename& r = renames[i];
        return ::renameat(r.folder, r.from, r.folder, r.to) == 0 ? 0 : errno;
      },
      errors);
}

}  // namespace tavrel::host

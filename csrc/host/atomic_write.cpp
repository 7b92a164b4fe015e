#include "host/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "host/retry.h"

namespace tavrel::host {

namespace {

// Names tried for one temporary file before its creation gives up (each a fresh random name, so
// only a folder flooded with such names, or one that refuses them all, gets this far).
constexpr int kCreateTries = 64;

// 60 random bits as 12 letters and digits. Should the kernel's source fail, the time, the process
// and a counter still keep concurrent writers apart; O_EXCL settles any collision.
std::string random_tag() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    bits = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 40);
  }
  bits ^= counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out(12, 'a');
  for (char& c : out) {
    c = kDigits[bits & 31];
    bits >>= 5;
  }
  return out;
}

}  // namespace

std::string temp_name_for(const std::string& name) {
  // "." + part + "." + 12 letters + ".tmp"
  size_t room = NAME_MAX - 18, keep = std::min(name.size(), room);
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + "." + random_tag() + ".tmp";
}

std::string fs_bytes(py::handle path) {
  PyObject* b = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &b)) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

py::object fs_text(py::handle path) {
  PyObject* r = PyOS_FSPath(path.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void raise_os_error(int err, py::handle name, py::handle name2) {
  py::object a = fs_text(name);
  py::object b = name2 ? fs_text(name2) : py::object();
  errno = err;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b ? b.ptr() : nullptr);
  throw py::error_already_set();
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd open_folder(py::handle path) {
  std::string b = fs_bytes(path);
  int fd = retry_interrupted([&] { return ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) raise_os_error(errno, path);
  return Fd(fd);
}

void sync_folder(int fd) noexcept {
  py::gil_scoped_release nogil;
  ::fsync(fd);
}

StagedFile::StagedFile(int folder, std::string name, py::object shown)
    : folder_(folder), name_(std::move(name)), shown_(std::move(shown)) {
  // O_EXCL refuses whatever holds the name (symlinks included); that is never ours, so it stays
  // and another name is tried.
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_ = temp_name_for(name_);
    fd = retry_interrupted([&] {
      return ::openat(folder_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kCreateTries)) {
      pending_ = false;  // nothing of ours was made
      fail(errno);
    }
  }
  fd_.reset(fd);
  // A replaced file keeps its permission bits, so a file kept private stays private. Only a
  // regular file itself counts (not what a symlink in its place points to).
  struct stat st;
  if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      ::fchmod(fd_.get(), st.st_mode & 0777) != 0)
    fail(errno);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : folder_(o.folder_),
      name_(std::move(o.name_)),
      tmp_(std::move(o.tmp_)),
      shown_(std::move(o.shown_)),
      fd_(std::move(o.fd_)),
      pending_(std::exchange(o.pending_, false)) {}

void StagedFile::discard() noexcept {
  fd_.reset();
  if (pending_) ::unlinkat(folder_, tmp_.c_str(), 0);
  pending_ = false;
}

void StagedFile::fail(int err, bool renaming) {
  discard();
  // The temporary file's path as errors show it: in the target's folder, as the target is shown.
  py::object text = fs_text(shown_);
  py::object path = py::module_::import("os").attr("path");
  py::object tmp = PyBytes_Check(text.ptr()) ? py::object(py::bytes(tmp_))
                                              : py::reinterpret_steal<py::object>(
                                                    PyUnicode_DecodeFSDefaultAndSize(tmp_.data(), tmp_.size()));
  if (!tmp) throw py::error_already_set();
  py::object tmp_shown = path.attr("join")(path.attr("dirname")(text), tmp);
  if (renaming) raise_os_error(err, tmp_shown, shown_);
  raise_os_error(err, tmp_shown);
}

void StagedFile::write(const char* data, size_t n) {
  int err = 0;
  {
    py::gil_scoped_release nogil;
    while (n > 0) {
      ssize_t w = retry_interrupted([&] { return ::write(fd_.get(), data, n); });
      if (w < 0) {
        err = errno;
        break;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  if (err) fail(err);
}

void StagedFile::flush() {
  int err = 0;
  {
    py::gil_scoped_release nogil;
    if (::fsync(fd_.get()) != 0) err = errno;
  }
  flushed(err);
}

void StagedFile::flushed(int err) {
  if (!err && ::close(fd_.release()) != 0) err = errno;
  if (err) fail(err);
}

void StagedFile::rename() { renamed(::renameat(folder_, tmp_.c_str(), folder_, name_.c_str()) == 0 ? 0 : errno); }

void StagedFile::renamed(int err) {
  if (err) fail(err, true);
  pending_ = false;
}

AtomicFile::AtomicFile(py::object target)
    : folder_(open_folder(target.attr("parent"))), file_(folder_.get(), fs_bytes(target.attr("name")), target) {}

void AtomicFile::commit() {
  file_.flush();
  file_.rename();
  // The rename is in place; flushing the folder makes it survive a power cut.
  sync_folder(folder_.get());
}

}  // namespace tavrel::host

#include "host/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tavrel::host {

std::string fs_bytes(py::handle path) {
  PyObject* b = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &b)) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

AtomicFile::AtomicFile(py::object tmp, py::object target, py::object dir)
    : tmp_(std::move(tmp)), target_(std::move(target)), dir_(std::move(dir)) {
  tmp_b_ = fs_bytes(tmp_);
  target_b_ = fs_bytes(target_);
  dir_b_ = fs_bytes(dir_);
  // A leftover temporary file (or a symlink planted in its place) goes first; O_EXCL then
  // refuses anything that reappears, symlinks included.
  if (::unlink(tmp_b_.c_str()) != 0 && errno != ENOENT) fail(errno, tmp_);
  int fd;
  do {
    fd = ::open(tmp_b_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, tmp_);
  fd_ = fd;
  // A replaced file keeps its permission bits, so a file kept private stays private. Only a
  // regular file itself counts (not what a symlink in its place points to), and set-id bits
  // are never carried over.
  struct stat st;
  if (::lstat(target_b_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd_, st.st_mode & 0777) != 0)
    fail(errno, tmp_);
}

AtomicFile::~AtomicFile() {
  if (!done_) discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_b_.c_str());
  done_ = true;
}

void AtomicFile::fail(int err, py::handle name, py::handle name2) {
  discard();
  errno = err;
  if (name2)
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, name.ptr(), name2.ptr());
  else
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

void AtomicFile::write(const char* data, size_t n) {
  int err = 0;
  {
    py::gil_scoped_release nogil;
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  if (err) fail(err, tmp_);
}

void AtomicFile::commit() {
  int err = 0;
  bool renaming = false;
  {
    py::gil_scoped_release nogil;
    if (::fsync(fd_) != 0) {
      err = errno;
    } else {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) err = errno;
    }
    if (!err) {
      renaming = true;
      if (::rename(tmp_b_.c_str(), target_b_.c_str()) != 0) err = errno;
    }
  }
  if (err) {
    if (renaming) fail(err, tmp_, target_);
    fail(err, tmp_);
  }
  done_ = true;
  // The rename is in place; flushing the folder makes it survive a power cut. File systems that
  // cannot flush a folder (EINVAL) need no flush.
  py::gil_scoped_release nogil;
  int dfd = ::open(dir_b_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tavrel::host

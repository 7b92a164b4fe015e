#include "host/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tavrel::host {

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
  int fd;
  do {
    fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_os_error(errno, path);
  return Fd(fd);
}

void sync_folder(int fd) noexcept {
  py::gil_scoped_release nogil;
  ::fsync(fd);
}

StagedFile::StagedFile(int folder, std::string name, py::object shown)
    : folder_(folder), name_(std::move(name)), tmp_(name_ + ".tmp"), shown_(std::move(shown)) {
  // A leftover of the temporary name (or a symlink planted there) is removed and the creation
  // tried again; O_EXCL refuses anything that is there, symlinks included.
  int fd;
  bool cleared = false;
  for (;;) {
    fd = ::openat(folder_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    if (err == EEXIST && !cleared) {
      cleared = true;
      if (::unlinkat(folder_, tmp_.c_str(), 0) == 0 || errno == ENOENT) continue;
      err = errno;
    }
    pending_ = false;  // whatever holds the name now is not ours to remove
    fail(err);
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
  // The temporary file's path as errors show it: the target's, with ".tmp" appended.
  py::object text = fs_text(shown_);
  py::object tmp_shown = text + (PyBytes_Check(text.ptr()) ? py::object(py::bytes(".tmp")) : py::object(py::str(".tmp")));
  if (renaming) raise_os_error(err, tmp_shown, shown_);
  raise_os_error(err, tmp_shown);
}

void StagedFile::write(const char* data, size_t n) {
  int err = 0;
  {
    py::gil_scoped_release nogil;
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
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

// Files that a reader sees either whole-old or whole-new: the text goes to a sibling temporary
// file (opened without following a planted symlink, given the permission bits of the file it
// replaces), is flushed to the device and renamed over the target; the folder is flushed after
// the rename. A write that fails, or an object dropped before `commit`, removes the temporary
// file and leaves the target as it was.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::host {
namespace py = pybind11;

// os.fsencode(path): the bytes the operating system sees for a str or path-like.
std::string fs_bytes(py::handle path);

class AtomicFile {
 public:
  // `tmp` and `target` are path objects (str or path-like) in the folder `dir`.
  AtomicFile(py::object tmp, py::object target, py::object dir);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes (the GIL is released while the kernel writes); raises the host's OSError.
  void write(const char* data, size_t n);
  // fsync, close, rename over the target, fsync the folder.
  void commit();

 private:
  [[noreturn]] void fail(int err, py::handle name, py::handle name2 = py::handle());
  void discard() noexcept;

  py::object tmp_, target_, dir_;
  std::string tmp_b_, target_b_, dir_b_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace tavrel::host

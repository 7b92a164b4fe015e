// Files that a reader sees either whole-old or whole-new, however many writers race on them: the
// text goes to a sibling temporary file of the writer's own (created exclusively under a fresh
// name, given the permission bits of the file it replaces), is flushed to the device and renamed
// over the target; the folder is flushed after the rename. A write that fails, or a file dropped
// before its rename, removes its own temporary file (never another's) and leaves the target as
// it was.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::host {
namespace py = pybind11;

// os.fsencode(path): the bytes the operating system sees for a str or path-like.
std::string fs_bytes(py::handle path);
// os.fspath(path): the path as the host's own file errors show it ('/a/b', not PosixPath(...)).
py::object fs_text(py::handle path);
// The host's OSError (the subclass its errno selects) naming one path, or two ("a -> b").
[[noreturn]] void raise_os_error(int err, py::handle name, py::handle name2 = py::handle());

// The name of a writer's temporary file for the target `name`: ".<name>.<random>.tmp", the
// target's part cut (at a character boundary) so that the whole fits NAME_MAX.
std::string temp_name_for(const std::string& name);

// An open descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The folder the caller named, opened for the *at calls (symbolic links followed: the path is the
// caller's); OSError naming it.
Fd open_folder(py::handle path);
// Flushes a folder's entries (the renames in it) to the device. File systems that cannot flush a
// folder need no flush, and a folder that fails to flush leaves its files whole all the same.
void sync_folder(int fd) noexcept;

// The new content of one file in an open folder, kept in a temporary sibling of its own
// (temp_name_for) until `rename`. The sibling is created with O_EXCL | O_NOFOLLOW, so nothing
// that holds the name already (another writer's file, a planted symlink) is used or removed; a
// taken name is replaced by a fresh one a bounded number of times. The file takes the
// permission bits of the regular file it replaces (never set-id bits). Dropped before `rename`,
// it removes its temporary file. Errors are the host's OSError naming the temporary file's path
// (and the target's, for the rename).
class StagedFile {
 public:
  // `folder` must stay open while the file lives; `name` is the target's name in it (as
  // fs_bytes gives it), `shown` the target's whole path as errors show it.
  StagedFile(int folder, std::string name, py::object shown);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() { discard(); }

  // Appends bytes (the GIL is released while the kernel writes).
  void write(const char* data, size_t n);
  // Waits until the content is on the device and closes the file.
  void flush();
  // The same, for a flush made elsewhere (host/io_batch) that ended with `err` (0 or errno).
  void flushed(int err);
  int fd() const { return fd_.get(); }
  int folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& temp_name() const { return tmp_; }
  // The temporary file replaces the target, in one atomic step.
  void rename();
  // The same, for a rename made elsewhere that ended with `err` (0 or errno).
  void renamed(int err);

 private:
  [[noreturn]] void fail(int err, bool renaming = false);
  void discard() noexcept;

  int folder_;
  std::string name_, tmp_;
  py::object shown_;
  Fd fd_;
  bool pending_ = true;  // the temporary file exists and is ours
};

// One file replaced atomically and durably: write, then `commit` (flush, rename, flush the
// folder). `target` is a pathlib path whose folder exists.
class AtomicFile {
 public:
  explicit AtomicFile(py::object target);
  void write(const char* data, size_t n) { file_.write(data, n); }
  void commit();

 private:
  Fd folder_;
  StagedFile file_;
};

}  // namespace tavrel::host

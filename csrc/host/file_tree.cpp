#include "host/file_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/retry.h"

namespace tavrel::host {

namespace {

// Descriptors a batch may hold (staged files and open folders): a quarter of the process's limit,
// so that the caller keeps room for its own; at least one file goes in each batch.
size_t open_budget() {
  struct rlimit rl;
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
  return std::clamp<size_t>(limit / 4, 3, 1024);
}

bool out_of_descriptors(py::error_already_set& e) {
  if (!e.matches(PyExc_OSError)) return false;
  py::object err = e.value().attr("errno");
  return !err.is_none() && (err.cast<int>() == EMFILE || err.cast<int>() == ENFILE);
}

[[noreturn]] void name_too_long(py::handle target) { raise_os_error(ENAMETOOLONG, target); }

// A component that cannot be entered: NotADirectoryError naming it, saying so when it is a link.
[[noreturn]] void refuse_component(int parent, const std::string& name, py::handle shown) {
  struct stat st;
  bool link = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (!link) raise_os_error(ENOTDIR, shown);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      ENOTDIR, "Not a directory (a symbolic link, not followed)", fs_text(shown));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

FileTree::FileTree(py::object root) : root_(std::move(root)), max_open_(open_budget()) {}

std::string FileTree::checked_name(const std::vector<py::object>& folders, py::handle name, py::handle target) {
  std::string rel;
  auto add = [&](py::handle part) {
    std::string b = fs_bytes(part);
    if (b.size() > NAME_MAX) name_too_long(target);
    if (!rel.empty()) rel += '/';
    rel += b;
  };
  for (const py::object& part : folders) add(part);
  add(name);
  if (fs_bytes(target).size() >= PATH_MAX) name_too_long(target);
  return rel;
}

Fd FileTree::open_child(int parent, const std::string& name, const std::vector<py::object>& folders, size_t depth,
                        bool& created) {
  auto shown = [&] {
    py::tuple parts(depth + 1);
    for (size_t i = 0; i <= depth; ++i) parts[i] = folders[i];
    return root_.attr("joinpath")(*parts);
  };
  for (int attempt = 0;; ++attempt) {
    int fd = retry_interrupted(
        [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (err == ENOENT && attempt == 0) {
      if (::mkdirat(parent, name.c_str(), 0777) == 0) created = true;
      else if (errno != EEXIST) raise_os_error(errno, shown());
      continue;
    }
    if (err == ENOTDIR || err == ELOOP) refuse_component(parent, name, shown());
    raise_os_error(err, shown());
  }
}

void FileTree::changed(const std::string& key, Fd& walked) {
  auto it = folders_.find(key);
  if (it != folders_.end()) {
    it->second.changed = true;
    return;
  }
  // Kept until the batch's folder flush; with no room left, the batch is committed first (the
  // walk holds its own descriptors only, which that leaves open), so a deep new tree is flushed
  // a batch of folders at a time rather than one folder after the other.
  if (!room_to_keep()) commit();
  folders_.emplace(key, Folder{std::move(walked), true});
}

int FileTree::folder(const std::vector<py::object>& folders, std::string& key) {
  auto root = folders_.find("");
  if (root == folders_.end()) {
    root_.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    root = folders_.emplace("", Folder{open_folder(root_)}).first;
  }
  // `fd` is the current level: a kept folder's descriptor, or `walked`, the walk's own, closed
  // as the walk goes deeper (so a deep name costs two descriptors, not one per level).
  int fd = root->second.fd.get();
  Fd walked;
  key.clear();
  size_t depth = 0;
  for (const py::object& part : folders) {
    std::string name = fs_bytes(part);
    std::string child = key.empty() ? name : key + "/" + name;
    auto it = folders_.find(child);
    if (it != folders_.end()) {
      fd = it->second.fd.get();
      walked.reset();
    } else {
      bool created = false;
      Fd next = open_child(fd, name, folders, depth, created);
      if (created) changed(key, walked);
      walked = std::move(next);
      fd = walked.get();
    }
    key = std::move(child);
    ++depth;
  }
  // The files staged here are renamed through this descriptor: it stays open until the commit.
  if (walked.get() >= 0) folders_.emplace(key, Folder{std::move(walked)});
  return fd;
}

void FileTree::put(const std::vector<py::object>& folders, py::handle name, py::object target,
                   std::string_view text) {
  // Out of descriptors (the caller, or other threads, hold more than the budget left them): what
  // the batch holds is committed, which frees all but the root's, and the rest goes on in
  // smaller batches; failing again, it goes on without the ring. Out of descriptors with nothing
  // left to free is the caller's error.
  for (int round = 0;; ++round) {
    try {
      put_once(folders, name, target, text);
      return;
    } catch (py::error_already_set& e) {
      if (!out_of_descriptors(e) || round >= 2) throw;
      size_t held = staged_.size() + folders_.size();
      if (held > 1) {
        commit();
        max_open_ = std::max<size_t>(3, held / 2);
      } else if (!io_.release_ring()) {
        throw;
      }
    }
  }
}

void FileTree::put_once(const std::vector<py::object>& folders, py::handle name, py::object target,
                        std::string_view text) {
  std::string key;
  int fd = folder(folders, key);
  std::string file = fs_bytes(name);
  std::string tag = key + '\0' + file;
  if (staged_names_.count(tag)) {
    // The same target twice: the earlier text goes in first, as if written one after the other.
    commit();
    fd = folder(folders, key);
  }
  StagedFile staged(fd, file, std::move(target));
  staged.write(text.data(), text.size());
  io_.push_flush(staged.fd());
  staged_.push_back(Staged{key, std::move(staged)});
  staged_names_.insert(std::move(tag));
  if (staged_.size() + folders_.size() >= max_open_) commit();
}

void FileTree::commit() {
  // However it ends: what is not renamed is dropped, and the folders that changed are flushed.
  struct Finish {
    FileTree& t;
    ~Finish() {
      t.staged_.clear();
      t.staged_names_.clear();
      t.flush_folders();
    }
  } finish{*this};
  // Every file reaches the device before any rename, so a renamed file is whole after a power cut.
  std::vector<int> errors;
  {
    py::gil_scoped_release nogil;
    io_.flush(errors);
  }
  for (size_t i = 0; i < staged_.size(); ++i) staged_[i].file.flushed(errors[i]);
  std::vector<IoBatch::Rename> renames;
  for (Staged& s : staged_) renames.push_back({s.file.folder(), s.file.temp_name().c_str(), s.file.name().c_str()});
  {
    py::gil_scoped_release nogil;
    io_.rename(renames, errors);
  }
  // The renames that worked stay whatever happened to the others; the first that failed is the error.
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (errors[i]) continue;
    staged_[i].file.renamed(0);
    folders_[staged_[i].folder].changed = true;
  }
  for (size_t i = 0; i < staged_.size(); ++i)
    if (errors[i]) staged_[i].file.renamed(errors[i]);
}

void FileTree::flush_folders() noexcept {
  // The changed folders are flushed side by side, as the files were; should the batch itself fail
  // (no memory for its lists), each is flushed in turn.
  try {
    for (auto& [key, folder] : folders_)
      if (folder.changed) io_.push_flush(folder.fd.get());
    std::vector<int> errors;
    py::gil_scoped_release nogil;
    io_.flush(errors);
  } catch (...) {
    io_.drop_flushes();
    for (auto& [key, folder] : folders_)
      if (folder.changed) sync_folder(folder.fd.get());
  }
  for (auto it = folders_.begin(); it != folders_.end();) {
    it->second.changed = false;
    it = it->first.empty() ? std::next(it) : folders_.erase(it);
  }
}

}  // namespace tavrel::host

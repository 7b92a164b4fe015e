// Many files written below one folder the caller names, each replaced atomically (a reader, or a
// process killed at any moment, sees it whole-old or whole-new), with durability paid once per
// batch instead of once per file: each text goes to its temporary sibling, whose flush to the
// device is queued at once (host/io_batch); `commit` flushes them all together, then renames
// them, and flushes every folder that changed once.
//
// Folders below the root are opened one component at a time without following symbolic links
// (and created when missing), so nothing lands outside the root whatever links are planted
// below it; the root itself is the caller's and may be a link. A walk holds two descriptors at
// a time, whatever the depth: the batch keeps open only the root, the folders its staged files
// are in, and the folders that gained an entry (a batch that fills its budget with them is
// committed, which flushes them). The budget is a share of the process's descriptor limit;
// should descriptors run out all the same, the batch commits what it holds and goes on with a
// smaller budget.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/atomic_write.h"
#include "host/io_batch.h"

namespace tavrel::host {
namespace py = pybind11;

class FileTree {
 public:
  // `root`: a pathlib path, created with its missing ancestors when the first file is staged.
  explicit FileTree(py::object root);
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;
  // Staged files that were not committed are removed; their targets stay as they were.
  ~FileTree() = default;

  // Checks, before anything is written, that root / folders... / name can be written: every
  // component encodes for the file system (the host's ValueError for a NUL, UnicodeEncodeError
  // for a lone surrogate) and fits NAME_MAX, and the whole `target` fits PATH_MAX (else the
  // host's OSError ENAMETOOLONG naming `target`). Returns the path below the root as bytes,
  // components joined with "/".
  static std::string checked_name(const std::vector<py::object>& folders, py::handle name, py::handle target);

  // Stages `text` as the new content of root / folders... / name. `folders` are the sub-folder
  // names (host str, none of them ".."), `target` the file's whole path, as errors show it. A
  // folder that is a symbolic link or not a folder is NotADirectoryError naming it.
  void put(const std::vector<py::object>& folders, py::handle name, py::object target, std::string_view text);
  // Every staged file replaces its target, durably. After a failure the files renamed before it
  // stay, and the others are dropped.
  void commit();

 private:
  struct Folder {
    Fd fd;
    bool changed = false;  // gained an entry since its last flush
  };
  struct Staged {
    std::string folder;  // key in folders_
    StagedFile file;
  };

  void put_once(const std::vector<py::object>& folders, py::handle name, py::object target, std::string_view text);
  // The open folder root / folders... (created when missing), kept open until the next commit;
  // `key` gets its key.
  int folder(const std::vector<py::object>& folders, std::string& key);
  // The folder `name` in `parent`, created when missing (`created` then set).
  Fd open_child(int parent, const std::string& name, const std::vector<py::object>& folders, size_t depth,
                bool& created);
  // The folder `key` gained an entry: it is flushed with the batch, kept open till then (taking
  // `walked`, its descriptor, when the walk holds it alone).
  void changed(const std::string& key, Fd& walked);
  bool room_to_keep() const { return staged_.size() + folders_.size() + 2 < max_open_; }
  void flush_folders() noexcept;

  py::object root_;
  std::unordered_map<std::string, Folder> folders_;  // by relative path bytes, "" for the root
  IoBatch io_;                                       // one flush per staged file, in order
  std::vector<Staged> staged_;
  std::unordered_set<std::string> staged_names_;  // folder key, NUL, file name
  size_t max_open_;
};

}  // namespace tavrel::host

#include "infer/writers/polyjson/writer.h"

#include <exception>
#include <string>
#include <vector>

#include "host/attrs.h"
#include "host/file_tree.h"
#include "hostjson/text_join.h"
#include "infer/writers/polyjson/claims.h"
#include "infer/writers/polyjson/ops.h"
#include "infer/writers/polyjson/paths.h"
#include "infer/writers/polyjson/state.h"
#include "infer/writers/polyjson/text.h"

namespace tavrel::polyjson {

namespace {

// After a failure part-way, the files of the earlier images are committed before the error goes
// up, so each of them is complete on disk. Should that commit fail too, its error goes up with
// the first one as its context.
[[noreturn]] void commit_and_rethrow(host::FileTree& tree) {
  std::exception_ptr first = std::current_exception();
  try {
    tree.commit();
  } catch (py::error_already_set& later) {
    try {
      std::rethrow_exception(first);
    } catch (py::error_already_set& e) {
      PyException_SetContext(later.value().ptr(), e.value().inc_ref().ptr());
    } catch (...) {
    }
    throw;
  }
  std::rethrow_exception(first);
}

// The file name as messages show it: repr of its text (a path-like shows as its path).
py::object shown_name(py::handle file_name) {
  return py::repr(PyUnicode_Check(file_name.ptr()) ? py::reinterpret_borrow<py::object>(file_name)
                                                   : py::object(py::str(file_name)));
}

// Two images that need one path: ValueError naming both and the path.
[[noreturn]] void refuse_clash(py::handle first, py::handle second, py::handle out, const PathClaims::Clash& clash) {
  PyObject* rel = PyUnicode_DecodeFSDefaultAndSize(clash.where.data(), static_cast<Py_ssize_t>(clash.where.size()));
  if (!rel) throw py::error_already_set();
  py::object where = py::repr(py::str(out.attr("__truediv__")(py::reinterpret_steal<py::object>(rel))));
  py::object a = shown_name(first), b = shown_name(second);
  if (clash.same_file)
    hostjson::raise_joined(PyExc_ValueError, {"images ", a, " and ", b, " would both be written to ", where});
  hostjson::raise_joined(PyExc_ValueError, {"images ", a, " and ", b, " clash at ", where,
                                            ": the JSON file of one is a folder of the other"});
}

}  // namespace

py::list write_polyjson(py::object doc, py::object out_dir, py::object image_root, py::object version,
                        py::object ndigits) {
  WriterOps ops;
  py::object out = module_attr("Path")(out_dir);
  py::object groups = doc.attr("anns_by_image")();
  // Every JSON path is known and checked before anything is written, so a name that cannot be
  // exported, or two images that would share one file, fail the export with no file written.
  struct Item {
    py::object image, file_name;
    JsonName rel;
    py::object path;
  };
  std::vector<Item> plan;
  PathClaims claims;
  for (py::handle img : doc.attr("images")) {
    py::object name = img.attr(state().file_name);
    JsonName rel = json_relative_name(ops, name, img.attr(state().id));
    py::object path = out.attr("__truediv__")(rel.text);
    PathClaims::Clash clash;
    if (!claims.claim(host::FileTree::checked_name(rel.folders, rel.file, path), plan.size(), clash))
      refuse_clash(plan[clash.other].file_name, name, out, clash);
    plan.push_back(Item{py::reinterpret_borrow<py::object>(img), name, std::move(rel), path});
  }
  py::list written;
  Labels labels(doc, ops.own_category_name(doc));
  host::FileTree tree(out);
  try {
    for (const Item& it : plan) {
      auto anns = host::item_if_present(groups, it.image.attr(state().id));
      std::string text = file_text(labels, it.image, anns ? *anns : py::object(), version, ndigits,
                                   [&] { return ops.image_path(it.file_name, it.path, image_root); });
      tree.put(it.rel.folders, it.rel.file, it.path, text);
      written.append(it.path);
    }
  } catch (...) {
    commit_and_rethrow(tree);
  }
  tree.commit();
  return written;
}

}  // namespace tavrel::polyjson

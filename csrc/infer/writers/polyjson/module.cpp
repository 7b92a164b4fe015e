// tavrel_morlan.infer.writers.polyjson: a MorlanDoc as one shapes JSON file per image.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <vector>

#include "host/file_tree.h"
#include "host/host.h"
#include "infer/writers/polyjson/paths.h"
#include "infer/writers/polyjson/text.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace pj = tavrel::polyjson;

namespace {

PyObject* g_module = nullptr;      // borrowed: the module outlives its functions
PyObject* g_image_path = nullptr;  // the module's own _image_path

// `json_path` is the JSON file's path; its folder is made only when asked for.
py::object image_path_of(py::handle m, py::handle file_name, py::handle json_path, py::handle image_root) {
  py::object f = m.attr("_image_path");
  if (f.ptr() != g_image_path) return f(file_name, json_path.attr("parent"), image_root);
  if (image_root.is_none()) return pj::image_path_without_root(file_name);
  return pj::image_path(file_name, json_path.attr("parent"), image_root);
}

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

py::list write_polyjson(py::object doc, py::object out_dir, py::object image_root, py::object version,
                        py::object ndigits) {
  py::handle m(g_module);
  py::object out = m.attr("Path")(out_dir);
  py::object groups = doc.attr("anns_by_image")();
  // Every JSON path is known before anything is written, so a name that cannot be exported
  // fails the export without leaving a partial tree behind.
  struct Item {
    py::object image, file_name;
    pj::JsonName rel;
    py::object path;
  };
  std::vector<Item> plan;
  for (py::handle img : doc.attr("images")) {
    py::object name = img.attr("file_name");
    pj::JsonName rel = pj::json_relative_name(name, img.attr("id"));
    py::object path = out.attr("__truediv__")(rel.text);
    plan.push_back(Item{py::reinterpret_borrow<py::object>(img), name, std::move(rel), path});
  }
  py::list written;
  pj::Labels labels(doc);
  host::FileTree tree(out);
  try {
    for (const Item& it : plan) {
      auto anns = host::item_if_present(groups, it.image.attr("id"));
      std::string text = pj::file_text(labels, it.image, anns ? *anns : py::object(), version, ndigits,
                                       [&] { return image_path_of(m, it.file_name, it.path, image_root); });
      tree.put(it.rel.folders, it.rel.file, it.path, text);
      written.append(it.path);
    }
  } catch (...) {
    commit_and_rethrow(tree);
  }
  tree.commit();
  return written;
}

}  // namespace

TAVREL_MODULE(polyjson, m) {
  m.doc() = "Per-image shapes JSON files for an open-source labelling tool, one per image of a MorlanDoc.";
  py::object doc_class = host::import_name("tavrel_morlan.data.morlan_lines", "MorlanDoc");
  m.attr("MorlanDoc") = doc_class;
  pj::Labels::set_own(py::reinterpret_borrow<py::object>(
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(doc_class.ptr()), py::str("category_name").ptr())));
  m.attr("Path") = host::import_name("pathlib", "Path");
  m.attr("os") = host::import_module("os");
  pj::set_module(m);

  m.def(
      "write_polyjson",
      [](py::object doc, py::object out_dir, py::object image_root, py::object version, py::object ndigits) {
        return write_polyjson(doc, out_dir, image_root, version, ndigits);
      },
      py::arg("doc"), py::arg("out_dir"), py::arg("image_root") = py::none(), py::arg("version") = "5.5.0",
      py::arg("ndigits") = 3,
      "Writes one shapes JSON file per image of `doc` under `out_dir`; returns the paths in image order.");
  m.def(
      "_image_path",
      [](py::object file_name, py::object json_dir, py::object image_root) {
        return pj::image_path(file_name, json_dir, image_root);
      },
      py::arg("file_name"), py::arg("json_dir"), py::arg("image_root"));
  g_module = m.ptr();
  g_image_path = py::object(m.attr("_image_path")).release().ptr();
  py::list names;
  names.append("write_polyjson");
  m.attr("__all__") = names;
}

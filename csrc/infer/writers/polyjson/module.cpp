// tavrel_morlan.infer.writers.polyjson: a MorlanDoc as one shapes JSON file per image.
#include <pybind11/pybind11.h>

#include "host/host.h"
#include "host/type_lookup.h"
#include "infer/writers/polyjson/ops.h"
#include "infer/writers/polyjson/paths.h"
#include "infer/writers/polyjson/state.h"
#include "infer/writers/polyjson/writer.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace pj = tavrel::polyjson;

namespace {

// A C++ method sits in its class as an instance-method wrapper; bound, it gives the function.
py::object method_function(py::handle entry) {
  // A null entry skips the check and comes back as a null object; an entry that is not such a
  // wrapper is returned unchanged.
  if (entry && PyInstanceMethod_Check(entry.ptr()))
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
  return py::reinterpret_borrow<py::object>(entry);
}

}  // namespace

TAVREL_MODULE(polyjson, m) {
  m.doc() = "Per-image shapes JSON files for an open-source labelling tool, one per image of a MorlanDoc.";
  pj::State& s = pj::state();
  s.module = m;
  py::object doc_class = host::import_name("tavrel_morlan.data.morlan_lines", "MorlanDoc");
  m.attr("MorlanDoc") = doc_class;
  s.own_category_name = method_function(host::class_member(doc_class, py::str("category_name")));
  py::object path = host::import_name("pathlib", "Path");
  m.attr("Path") = path;
  s.path = path;
  m.attr("os") = host::import_module("os");
  s.id = host::interned("id");
  s.file_name = host::interned("file_name");
  s.height = host::interned("height");
  s.width = host::interned("width");
  s.category_id = host::interned("category_id");
  s.score = host::interned("score");
  s.points = host::interned("points");

  using host::IntArg;
  using O = py::object;
  m.def(
      "write_polyjson",
      [](O doc, O out_dir, O image_root, O version, IntArg ndigits) {
        return pj::write_polyjson(doc, out_dir, image_root, version, ndigits);
      },
      py::arg("doc"), py::arg("out_dir"), py::arg("image_root") = py::none(), py::arg("version") = "5.5.0",
      py::arg("ndigits") = 3,
      "Writes one shapes JSON file per image of `doc` (a MorlanDoc) under `out_dir` (str or\n"
      "path-like) and returns their paths (pathlib.Path) in image order.\n\n"
      "Each file sits at the image's file_name with the extension .json (only its last component\n"
      "when the name is absolute or climbs out), two-space indented: `version` (str), the\n"
      "annotations with at least two vertices as shapes (label: category_name of the category,\n"
      "points: [x, y] rounded to `ndigits` places, \"line\" for two vertices, \"linestrip\" for more,\n"
      "the score as description), imagePath (relative to the file's folder when `image_root`, str\n"
      "or path-like, is given) and the image's height and width.\n\n"
      "Before any file is written, every name is checked: a name the file system cannot hold (a NUL,\n"
      "a lone surrogate, a component over 255 bytes, a path over the system's limit) raises the\n"
      "host's error, and two images whose files would coincide (or one's file sit where the other\n"
      "needs a folder) raise ValueError naming both. Each\n"
      "file is written atomically through a temporary file of the call's own beside it\n"
      "(\".<name>.<random>.tmp\", which only a killed export leaves behind), so concurrent exports\n"
      "leave every file whole; no other file is ever removed.");
  m.def(
      "_image_path",
      [](O file_name, O json_dir, O image_root) {
        pj::WriterOps ops;
        return pj::image_path(ops, file_name, json_dir, image_root);
      },
      py::arg("file_name"), py::arg("json_dir"), py::arg("image_root"),
      "The \"imagePath\" of an image named `file_name` whose JSON file is in `json_dir`: the name\n"
      "with forward slashes when `image_root` is None, otherwise the image's path (file_name when\n"
      "absolute, image_root/file_name otherwise) relative to json_dir, or that path itself when\n"
      "the host's relpath rejects the pair; a str.");
  s.image_path = m.attr("_image_path");
  py::list names;
  names.append("write_polyjson");
  m.attr("__all__") = names;
}

// tavrel_morlan.data.morlan_lines: the MorlanLines annotation document and its records.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>


#include "data/morlan_lines/doc.h"
#include "data/morlan_lines/records.h"
#include "data/morlan_lines/state.h"
#include "host/host.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace lines = tavrel::lines;

namespace {

// Field annotations are evaluated typing objects: string annotations would make the dataclass
// decorator look this module up in sys.modules, where it is not yet while it loads.
py::object type_of(const char* spelling) {
  static py::dict* ns = [] {
    auto* d = new py::dict();
    py::module_ typing = py::module_::import("typing");
    for (const char* t : {"Optional", "Tuple", "List", "Any"}) (*d)[t] = typing.attr(t);
    (*d)["np"] = py::module_::import("numpy");
    return d;
  }();
  return py::eval(spelling, *ns);
}

host::Field required(const char* name, const char* annotation) { return host::Field{name, type_of(annotation), {}, {}}; }
host::Field with_default(const char* name, const char* annotation, py::object v) {
  return host::Field{name, type_of(annotation), v, {}};
}
host::Field with_factory(const char* name, const char* annotation, py::object factory) {
  return host::Field{name, type_of(annotation), {}, factory};
}

PyObject* own(py::handle cls, const char* attr) {
  PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(attr).ptr());
  Py_XINCREF(f);
  return f;
}

py::object make_image_class(py::module_ m) {
  py::object dict_t = py::module_::import("builtins").attr("dict");
  py::object shell = host::make_dataclass_shell(
      m, "MorlanImage",
      {required("id", "int"), required("file_name", "str"), required("width", "int"), required("height", "int"),
       with_default("source", "Optional[str]", py::none()), with_default("group", "Optional[str]", py::none()),
       with_default("parent", "Optional[Any]", py::none()), with_default("geo", "Optional[Any]", py::none()),
       with_factory("extra", "dict", dict_t)});
  shell.attr("__doc__") = "One entry of the images table: id, file name and size, lineage, georeferencing.";
  host::def_method(shell, "to_dict", [](py::object self) { return lines::image_to_dict(self); },
                   "The image object of a file: known keys first, then `extra` merged in.");
  host::def_classmethod(shell, "from_dict", [](py::object cls, py::object d) { return lines::image_from_dict(cls, d); },
                        py::arg("cls"), py::arg("d"), "A record from an image object read from a file.");
  return host::finish_dataclass(m, shell);
}

py::object make_annotation_class(py::module_ m) {
  py::object shell = host::make_dataclass_shell(
      m, "MorlanAnnotation",
      {required("id", "int"), required("image_id", "int"), required("category_id", "int"),
       required("points", "np.ndarray"), with_default("iscrowd", "int", py::int_(0)),
       with_default("occluded", "bool", py::bool_(false)), with_default("attributes", "Optional[Any]", py::none()),
       with_default("parent_annotation_id", "Optional[int]", py::none()),
       with_default("cut_ends", "Tuple[bool, bool]", py::make_tuple(false, false)),
       with_default("score", "Optional[float]", py::none())});
  shell.attr("__doc__") = "One open vertex path of an image, in pixels, in the annotator's order.";
  host::def_method(shell, "__post_init__", [](py::object self) { lines::ann_post_init(self); });
  host::def_method(shell, "__eq__", [](py::object self, py::object other) { return lines::ann_eq(self, other); },
                   py::arg("other"));
  host::def_property(shell, "n_vertices", [](py::object self) {
    Py_ssize_t k = PyObject_Length(lines::get(self, lines::state().n.points).ptr());
    if (k < 0) throw py::error_already_set();
    return k;
  });
  host::def_method(shell, "to_dict", [](py::object self, py::object ndigits) { return lines::ann_to_dict(self, ndigits); },
                   py::arg("ndigits") = 3, "The annotation object of a file, coordinates rounded to `ndigits` places.");
  host::def_classmethod(shell, "from_dict", [](py::object cls, py::object d) { return lines::ann_from_dict(cls, d); },
                        py::arg("cls"), py::arg("d"), "A record from an annotation object read from a file.");
  return host::finish_dataclass(m, shell);
}

py::object make_doc_class(py::module_ m) {
  py::module_ b = py::module_::import("builtins");
  py::object shell = host::make_dataclass_shell(
      m, "MorlanDoc",
      {required("categories", "list"), with_factory("images", "List[Any]", b.attr("list")),
       with_factory("annotations", "List[Any]", b.attr("list")), with_factory("info", "dict", b.attr("dict"))});
  shell.attr("__doc__") = "A MorlanLines document: categories, images, annotations and the info block.";
  using O = py::object;
  host::def_method(shell, "to_dict", [](O self) { return lines::doc_to_dict(self); });
  host::def_classmethod(
      shell, "new",
      [](O cls, O categories, O source, O labelspace, py::kwargs kw) {
        return lines::doc_new(cls, categories, source, labelspace, kw);
      },
      py::arg("cls"), py::arg("categories"), py::arg("source") = "", py::arg("labelspace") = "",
      "A document without images or annotations, with normalised categories and a fresh info block.");
  host::def_classmethod(shell, "load", [](O cls, O path) { return lines::doc_load(cls, path); }, py::arg("cls"),
                        py::arg("path"), "Reads a MorlanLines file.");
  host::def_method(shell, "save", [](O self, O path, O indent) { lines::doc_save(self, path, indent); },
                   py::arg("path"), py::arg("indent") = py::none(),
                   "Writes the document atomically: a reader sees the old file or the new one, never a part.");
  host::def_method(shell, "validate", [](O self, O root, O check) { return lines::doc_validate(self, root, check); },
                   py::arg("image_root") = py::none(), py::arg("check_files") = false,
                   "The document's problems as messages; an empty list means valid.");
  host::def_method(shell, "__len__", [](O self) { return lines::doc_len(self); });
  host::def_property(shell, "category_ids", [](O self) { return lines::doc_category_ids(self); });
  host::def_method(shell, "category_name", [](O self, O cid) { return lines::doc_category_name(self, cid); },
                   py::arg("cid"));
  host::def_method(shell, "n_points_of", [](O self, O cid) { return lines::doc_n_points_of(self, cid); }, py::arg("cid"));
  host::def_method(shell, "image_by_id", [](O self) { return lines::doc_image_by_id(self); });
  host::def_method(shell, "anns_by_image", [](O self) { return lines::doc_anns_by_image(self); });
  host::def_method(shell, "next_image_id", [](O self) { return lines::doc_next_image_id(self); });
  host::def_method(shell, "next_annotation_id", [](O self) { return lines::doc_next_annotation_id(self); });
  host::def_method(shell, "add_image", [](O self, O image) { return lines::doc_add_image(self, image); },
                   py::arg("image"));
  host::def_method(shell, "add_annotation", [](O self, O ann) { return lines::doc_add_annotation(self, ann); },
                   py::arg("ann"));
  host::def_method(shell, "per_class_counts", [](O self) { return lines::doc_per_class_counts(self); });
  host::def_method(shell, "subset", [](O self, O ids) { return lines::doc_subset(self, ids); }, py::arg("image_ids"));
  host::def_method(shell, "merge", [](O self, O other) { return lines::doc_merge(self, other); }, py::arg("other"));
  return host::finish_dataclass(m, shell);
}

}  // namespace

TAVREL_MODULE(morlan_lines, m) {
  m.doc() = "The MorlanLines annotation document: records, file operations, validation, queries and merge.";
  lines::State& s = lines::state();
  s.module = m;
  lines::init_names(s.n);

  py::object json = host::import_module("json");
  m.attr("json") = json;
  s.json_module = json.inc_ref().ptr();
  s.json_load = py::object(json.attr("load")).release().ptr();
  m.attr("np") = host::import_module("numpy");
  m.attr("Path") = host::import_name("pathlib", "Path");
  s.version.bind(m, "tavrel_morlan", "__version__");
  s.as_points.bind(m, "tavrel_morlan.geometry", "as_points");
  s.dedupe.bind(m, "tavrel_morlan.geometry", "dedupe");

  m.attr("FORMAT") = lines::kFormat;
  m.attr("FORMAT_VERSION") = lines::kFormatVersion;
  py::object image = make_image_class(m);
  py::object ann = make_annotation_class(m);
  py::object doc = make_doc_class(m);
  s.image_cls = image.inc_ref().ptr();
  s.ann_cls = ann.inc_ref().ptr();
  s.image_to_dict = own(image, "to_dict");
  s.image_from_dict = own(image, "from_dict");
  s.ann_to_dict = own(ann, "to_dict");
  s.ann_from_dict = own(ann, "from_dict");
  s.doc_to_dict = own(doc, "to_dict");
  s.doc_category_name = own(doc, "category_name");
  py::list names;
  for (const char* name : {"FORMAT", "FORMAT_VERSION", "MorlanImage", "MorlanAnnotation", "MorlanDoc"}) names.append(name);
  m.attr("__all__") = names;
}

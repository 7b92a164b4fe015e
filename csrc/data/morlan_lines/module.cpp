// tavrel_morlan.data.morlan_lines: the MorlanLines annotation document and its records.
#include <pybind11/pybind11.h>

#include "data/morlan_lines/doc.h"
#include "data/morlan_lines/ops.h"
#include "data/morlan_lines/records.h"
#include "data/morlan_lines/state.h"
#include "host/host.h"
#include "host/type_lookup.h"

namespace py = pybind11;
namespace host = tavrel::host;
namespace lines = tavrel::lines;

namespace {

// Field annotations are evaluated typing objects: string annotations would make the dataclass
// decorator look this module up in sys.modules, where it is not yet while it loads.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object optional(py::object t) { return typing("Optional")[t]; }

// The last two members of a Field are its default and its default factory. With both left empty
// the constructor argument is mandatory, and a dataclass wants such fields ahead of those that
// have a default.
host::Field required(const char* name, py::object annotation) { return host::Field{name, annotation, {}, {}}; }
// The one object `v` serves as the default of every instance, so pass only immutable values here,
// as the callers do with None, numbers, bools and tuples. A list or dict belongs in with_factory.
host::Field with_default(const char* name, py::object annotation, py::object v) {
  return host::Field{name, annotation, v, {}};
}
// The factory is called for each new instance that is not given the field, so two records never
// share one default list or dict.
host::Field with_factory(const char* name, py::object annotation, py::object factory) {
  return host::Field{name, annotation, {}, factory};
}

using O = py::object;
using host::IntArg;

py::object make_image_class(py::module_ m) {
  py::object str = builtin("str"), integer = builtin("int"), any = typing("Any");
  // The order of this list is the order of the positional constructor arguments, so a new field
  // goes at the end, with a default, if existing calls are to keep working.
  py::object shell = host::make_dataclass_shell(
      m, "MorlanImage",
      {required("id", integer), required("file_name", str), required("width", integer), required("height", integer),
       with_default("source", optional(str), py::none()), with_default("group", optional(str), py::none()),
       with_default("parent", optional(any), py::none()), with_default("geo", optional(any), py::none()),
       with_factory("extra", builtin("dict"), builtin("dict"))});
  shell.attr("__doc__") =
      "One entry of the images table.\n\n"
      "id: the image id, unique within a document. file_name: the image file's path relative to\n"
      "the image root. width, height: its size in pixels. source, group: free text or None.\n"
      "parent: the chip lineage (the larger image this one was cut from), geo: its\n"
      "georeferencing; both free-form or None, carried unchanged. extra: every other key of the\n"
      "image object read from a file, in file order.";
  // DocOps::image_dict calls the same C++ function directly when a record's class still has this
  // method, so a document's to_dict() and a direct call give the same dict.
  host::def_method(shell, "to_dict", [](O self) { return lines::image_to_dict(self); },
                   "The image object of a file, a new dict: id, file_name, width and height as stored,\n"
                   "source, group, parent and geo when not None, then the entries of `extra`.");
  // The DocOps lives for this one call. It remembers which functions and classes were found
  // replaced, so a fresh one per call lets a replacement made between two calls take effect. `cls`
  // is passed on so that a subclass builds records of its own type.
  host::def_classmethod(
      shell, "from_dict", [](O cls, O d) { lines::DocOps ops; return lines::image_from_dict(ops, cls, d); },
      py::arg("cls"), py::arg("d"),
      "A new record of this class from `d`, an image object (dict) as read from a file: id, width\n"
      "and height through int(), file_name through str(), the other known keys as they are (None\n"
      "when absent), any other key into `extra`. A missing required key is a KeyError.");
  return host::finish_dataclass(m, shell);
}

py::object make_annotation_class(py::module_ m) {
  py::object integer = builtin("int"), boolean = builtin("bool");
  // The defaults are shared between instances, which holds up because each is immutable: cut_ends
  // is a tuple, not a list. The annotation of points names the numpy array type, but a dataclass
  // does not enforce it; the conversion happens in __post_init__.
  py::object shell = host::make_dataclass_shell(
      m, "MorlanAnnotation",
      {required("id", integer), required("image_id", integer), required("category_id", integer),
       required("points", py::module_::import("numpy").attr("ndarray")), with_default("iscrowd", integer, py::int_(0)),
       with_default("occluded", boolean, py::bool_(false)),
       with_default("attributes", optional(typing("Any")), py::none()),
       with_default("parent_annotation_id", optional(integer), py::none()),
       with_default("cut_ends", typing("Tuple")[py::make_tuple(boolean, boolean)], py::make_tuple(false, false)),
       with_default("score", optional(builtin("float")), py::none())});
  shell.attr("__doc__") =
      "One open vertex path of an image, in pixels, in the annotator's order.\n\n"
      "id: the annotation id, unique within a document. image_id: the id of its image.\n"
      "category_id: the id of its category entry. points: the vertices, an (N, 2) float64 array,\n"
      "x then y, in path order (any polyline-like value is made one by as_points on\n"
      "construction). iscrowd: 0 for an ordinary instance. occluded: bool. attributes: free-form\n"
      "or None. parent_annotation_id: an id or None, never checked. cut_ends: (first end cut,\n"
      "last end cut), made a pair of bools on construction. score: a confidence or None.";
  // The dataclass decorator makes the generated __init__ call __post_init__ only if the class
  // already has it when decorated, so this must be attached before finish_dataclass. It also runs
  // for a record built directly in Python, not just for one read from a file.
  host::def_method(shell, "__post_init__", [](O self) { lines::DocOps ops; lines::ann_post_init(ops, self); },
                   "Normalises the record after construction: points = as_points(points), an (N, 2)\n"
                   "float64 array; cut_ends = (bool(cut_ends[0]), bool(cut_ends[1])).");
  // A generated dataclass __eq__ would compare the fields as tuples, and comparing two numpy
  // arrays gives an array with no single truth value. The decorator keeps an __eq__ the class
  // already defines, so this one is attached first.
  host::def_method(shell, "__eq__", [](O self, O other) { return lines::ann_eq(self, other); }, py::arg("other"),
                   "Field by field, points by shape and values (NaN equal to NaN); NotImplemented for a\n"
                   "record of another class.");
  // Computed from the current points on each access, so it follows a later assignment to points
  // and needs no field of its own.
  host::def_property(
      shell, "n_vertices", [](O self) { return host::length(lines::get(self, lines::state().n.points)); },
      "The number of vertices: len(points), N of the (N, 2) array.");
  // The default of 3 is repeated in DocOps::ann_dict and in the writer behind save(). The three
  // have to change together, or a saved file would hold other digits than to_dict() gives: at 3
  // places 1.23456 becomes 1.235.
  host::def_method(shell, "to_dict", [](O self, IntArg ndigits) { return lines::ann_to_dict(self, ndigits); },
                   py::arg("ndigits") = 3,
                   "The annotation object of a file, a new dict: id, image_id, category_id, iscrowd, points\n"
                   "as a list of [x, y] lists rounded to `ndigits` places (round() of each coordinate),\n"
                   "then occluded, attributes, parent_annotation_id and cut_ends when set, score rounded to\n"
                   "5 places when not None.");
  host::def_classmethod(
      shell, "from_dict", [](O cls, O d) { lines::DocOps ops; return lines::ann_from_dict(ops, cls, d); },
      py::arg("cls"), py::arg("d"),
      "A new record of this class from `d`, an annotation object (dict) as read from a file: the\n"
      "ids and iscrowd through int(), points as an (N, 2) float64 array, occluded and cut_ends\n"
      "through the truth test, the rest as they are (defaults when absent). A missing required\n"
      "key is a KeyError.");
  // Finishing comes after every method is attached, so that the decorator sees the class complete.
  // The class returned here is the one to keep in State.
  return host::finish_dataclass(m, shell);
}

py::object make_doc_class(py::module_ m) {
  py::object list = builtin("list"), dict = builtin("dict"), any_list = typing("List")[typing("Any")];
  py::object shell = host::make_dataclass_shell(
      m, "MorlanDoc",
      {required("categories", list), with_factory("images", any_list, list),
       with_factory("annotations", any_list, list), with_factory("info", dict, dict)});
  shell.attr("__doc__") =
      "A MorlanLines document.\n\n"
      "categories: the category entries, dicts with \"id\", \"name\" and optionally \"n_points\".\n"
      "images: the MorlanImage records, annotations: the MorlanAnnotation records, both in\n"
      "document order. info: the file's info block, a dict.";
  host::def_method(shell, "to_dict", [](O self) { lines::DocOps ops; return lines::doc_to_dict(ops, self); },
                   "The top-level object of a file, a new dict: \"info\" and \"categories\" (the document's\n"
                   "own objects, not copies), \"images\" and \"annotations\" (new lists of each record's\n"
                   "to_dict(), annotations with 3 places).");
  host::def_classmethod(
      shell, "new",
      [](O cls, O categories, O source, O labelspace, py::kwargs kw) {
        lines::DocOps ops;
        return lines::doc_new(ops, cls, categories, source, labelspace, kw);
      },
      py::arg("cls"), py::arg("categories"), py::arg("source") = "", py::arg("labelspace") = "",
      "A new document of this class without images or annotations. categories: dicts with \"id\"\n"
      "and \"name\" and optionally \"n_points\" (2 when absent), kept as {id: int, name: str,\n"
      "n_points: int}. The info block holds the format tag and version, source, labelspace, the\n"
      "generator and then any further keyword arguments.");
  host::def_classmethod(
      shell, "load", [](O cls, O path) { lines::DocOps ops; return lines::doc_load(ops, cls, path); },
      py::arg("cls"), py::arg("path"),
      "Reads the MorlanLines file at `path` (str, bytes or path-like; anything else is a\n"
      "TypeError) into a new document of this class. A file whose info block names another\n"
      "format, or whose content is not a document (its top level, info, categories, images or\n"
      "annotations of the wrong JSON kind), is a ValueError; the error of a bad record carries\n"
      "a note naming the file and the record's place (\"annotations[3]\").");
  host::def_method(
      shell, "save", [](O self, O path, O indent) { lines::DocOps ops; lines::doc_save(ops, self, path, indent); },
      py::arg("path"), py::arg("indent") = py::none(),
      "Writes the document to `path` (str or path-like), its folders made as needed, as json.dump\n"
      "would write to_dict() with this `indent` (None: one line; an int or a str: indented).\n"
      "Atomic: a reader sees the old file or the new one, never a part.");
  host::def_method(
      shell, "validate",
      [](O self, O root, O check) { lines::DocOps ops; return lines::doc_validate(ops, self, root, check); },
      py::arg("image_root") = py::none(), py::arg("check_files") = false,
      "The document's problems as a list of messages in document order; empty means valid. With\n"
      "check_files true and an image_root (str or path-like), missing image files are reported too.");
  host::def_method(shell, "__len__", [](O self) { return lines::doc_len(self); }, "The number of images.");
  host::def_property(shell, "category_ids", [](O self) { return lines::doc_category_ids(self); },
                     "The set of the categories' ids, each through int().");
  host::def_method(shell, "category_name", [](O self, IntArg cid) { return lines::doc_category_name(self, cid); },
                   py::arg("cid"),
                   "The name (str) of the first category entry whose id is `cid`; str(cid) when none is.");
  host::def_method(shell, "n_points_of", [](O self, IntArg cid) { return lines::doc_n_points_of(self, cid); },
                   py::arg("cid"),
                   "The vertex count (int) of the first category entry whose id is `cid`, 2 when the entry\n"
                   "has no \"n_points\"; KeyError(cid) when no entry has that id.");
  host::def_method(shell, "image_by_id", [](O self) { return lines::doc_image_by_id(self); },
                   "A new dict from image id to image record; a later image with the same id wins.");
  host::def_method(shell, "anns_by_image", [](O self) { return lines::doc_anns_by_image(self); },
                   "A new dict from image id to the list of its annotations in document order: ids in the\n"
                   "order the annotations first name them, then those of images without annotations.");
  host::def_method(shell, "next_image_id", [](O self) { return lines::doc_next_image_id(self); },
                   "The largest image id plus 1; 0 without images.");
  host::def_method(shell, "next_annotation_id", [](O self) { return lines::doc_next_annotation_id(self); },
                   "The largest annotation id plus 1; 0 without annotations.");
  host::def_method(shell, "add_image", [](O self, O image) { return lines::doc_add_image(self, image); },
                   py::arg("image"), "Appends the MorlanImage `image` to images, unchecked; returns it.");
  host::def_method(shell, "add_annotation", [](O self, O ann) { return lines::doc_add_annotation(self, ann); },
                   py::arg("ann"), "Appends the MorlanAnnotation `ann` to annotations, unchecked; returns it.");
  host::def_method(shell, "per_class_counts",
                   [](O self) { lines::DocOps ops; return lines::doc_per_class_counts(ops, self); },
                   "A new dict from category name (category_name) to its number of annotations: every\n"
                   "category first, in category order, with 0 when unused, then names of unknown ids.");
  host::def_method(shell, "subset", [](O self, O ids) { return lines::doc_subset(self, ids); }, py::arg("image_ids"),
                   "A new document with the images whose id is in `image_ids` (an iterable of ints) and\n"
                   "the annotations whose image_id is; the same records, copies of categories and info.");
  host::def_method(shell, "merge", [](O self, O other) { lines::DocOps ops; return lines::doc_merge(ops, self, other); },
                   py::arg("other"),
                   "A new document: this one's records, then new records of `other`'s images and\n"
                   "annotations numbered on from this one's next ids. Documents whose category names\n"
                   "differ are a ValueError; where the names agree but the ids differ, each of\n"
                   "`other`'s category ids becomes this one's id at the same position.");
  return host::finish_dataclass(m, shell);
}

}  // namespace

TAVREL_MODULE(morlan_lines, m) {
  m.doc() = "The MorlanLines annotation document: records, file operations, validation, queries and merge.";
  lines::State& s = lines::state();
  // The module and the names come first, since the later steps and the bound functions read both
  // from State.
  s.module = m;
  lines::init_names(s);

  // json, np and Path are set as module attributes so that Python code can replace them. Loading
  // looks json up there on each call, and State keeps the original module and its load function
  // for DocOps::hosts_json to compare with.
  py::object json = host::import_module("json");
  m.attr("json") = json;
  s.json_module = json;
  s.json_load = json.attr("load");
  m.attr("np") = host::import_module("numpy");
  m.attr("Path") = host::import_name("pathlib", "Path");
  // These are looked up through State when used, not copied once. DocOps asks whether as_points
  // and dedupe are still the native ones, runs the C++ code if so and calls the current Python
  // object otherwise.
  s.version.bind(m, "tavrel_morlan", "__version__");
  s.as_points.bind(m, "tavrel_morlan.geometry", "as_points");
  s.dedupe.bind(m, "tavrel_morlan.geometry", "dedupe");

  // These are for callers to read. Loading and creating documents use the C++ constants, so
  // assigning to the attributes changes neither.
  m.attr("FORMAT") = lines::kFormat;
  m.attr("FORMAT_VERSION") = lines::kFormatVersion;
  py::object image = make_image_class(m);
  py::object ann = make_annotation_class(m);
  py::object doc = make_doc_class(m);
  const lines::Names& n = s.n;
  // Only the two record classes are kept for identity tests, because DocOps::own_class is asked
  // about nothing else.
  s.image_cls = image;
  s.ann_cls = ann;
  // The originals are taken with host::class_member, the same lookup DocOps::own_in uses later,
  // because the two results are compared by identity. Plain attribute access would not do for
  // from_dict: Python makes a new bound method on each access, so no two would match. They are
  // taken from the finished classes, before any caller can replace them.
  s.image_to_dict = host::class_member(image, n.to_dict);
  s.image_from_dict = host::class_member(image, n.from_dict);
  s.ann_to_dict = host::class_member(ann, n.to_dict);
  s.ann_from_dict = host::class_member(ann, n.from_dict);
  s.doc_to_dict = host::class_member(doc, n.to_dict);
  s.doc_category_name = host::class_member(doc, n.category_name);
  // json, np and Path stay out of this list, so a star import does not bring them along.
  py::list names;
  for (const char* name : {"FORMAT", "FORMAT_VERSION", "MorlanImage", "MorlanAnnotation", "MorlanDoc"}) names.append(name);
  m.attr("__all__") = names;
}

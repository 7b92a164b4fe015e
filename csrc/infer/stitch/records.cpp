/*
 * Builds the two record classes while the module loads. Each is described by a table of fields,
 * made into a shell, given its docstring and methods, and then finished as a dataclass; the
 * methods have to be in place before that last step. Fragment normalises its own values on
 * construction, while StitchParams stores what it is given and leaves number conversion to the
 * code that reads it.
 */
#include "infer/stitch/records.h"

#include "infer/stitch/ops.h"
#include "infer/stitch/state.h"

namespace tavrel::stitch_module {

namespace {

// Annotations are real objects: string annotations would make the dataclass machinery look
// the module up in sys.modules, where an extension module is not yet while it loads.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char* name) { return py::module_::import("typing").attr(name); }

}  // namespace

void define_fragment(py::module_ m) {
  // The last two slots are the default and the default factory. The three fields without either
  // are required and must come first, as dataclasses demand. meta uses a factory because a shared
  // dictionary default would be refused, and so each fragment gets its own.
  std::vector<host::Field> fields = {
      {"points", py::module_::import("numpy").attr("ndarray"), {}, {}},
      {"category_id", builtin("int"), {}, {}},
      {"score", builtin("float"), {}, {}},
      {"chip_idx", builtin("int"), py::int_(-1), {}},
      {"cut_ends", typing("Tuple")[py::make_tuple(builtin("bool"), builtin("bool"))], py::make_tuple(false, false), {}},
      {"meta", typing("Dict")[py::make_tuple(builtin("str"), typing("Any"))], {}, builtin("dict")},
  };
  py::object shell = host::make_dataclass_shell(m, "Fragment", fields);
  shell.attr("__doc__") = py::str(
      "A polyline piece found in one chip, in image pixels. `cut_ends` tells, for the first and "
      "the last vertex, whether that end lies on a chip border that is not the image border.\n\n"
      "points: polyline-like, stored as dedupe(as_points(points)), an (N, 2) float64 array; "
      "category_id and score: stored as given; chip_idx: the caller's, never read; cut_ends: "
      "stored as (bool(item 0), bool(item 1)); meta: the caller's dictionary, never read.");
  // The dataclass machinery makes __init__ call __post_init__ only if the class already has it, so
  // this must precede finish_dataclass.
  host::def_method(
      shell, "__post_init__",
      [](py::object self) {
        // This runs on construction alone; points assigned to a fragment later are not normalised.
        self.attr("points") = HostGeomOps::fragment_points(self.attr("points"));
        py::object ends = self.attr("cut_ends");
        // Items 0 and 1 are read by index, so a longer sequence loses its tail and a shorter one
        // raises. (1, 0) becomes (True, False).
        bool first = host::truth(ends[py::int_(0)]);
        bool last = host::truth(ends[py::int_(1)]);
        self.attr("cut_ends") = py::make_tuple(first, last);
      },
      py::doc("Normalises points to an (N, 2) array without repeated vertices, and cut_ends to a\n"
              "pair of bools."));
  host::finish_dataclass(m, shell);
}

namespace {
// Must match the field names in define_stitch_params: from_cfg looks up just these, so a field
// missing here would be ignored in a settings dictionary without an error.
const char* const kParamNames[] = {"enabled",  "edge_eps",       "dedup_chamfer", "dedup_cover",
                                   "join_dist", "join_angle_deg", "dp_eps",        "tangent_len"};
}  // namespace

void define_stitch_params(py::module_ m) {
  // Every field needs a default, since default_params calls the class with no arguments.
  std::vector<host::Field> fields = {
      {"enabled", builtin("bool"), py::bool_(true), {}},
      {"edge_eps", builtin("float"), py::float_(4.0), {}},
      {"dedup_chamfer", builtin("float"), py::float_(8.0), {}},
      {"dedup_cover", builtin("float"), py::float_(0.8), {}},
      {"join_dist", builtin("float"), py::float_(24.0), {}},
      {"join_angle_deg", builtin("float"), py::float_(45.0), {}},
      {"dp_eps", builtin("float"), py::float_(2.0), {}},
      {"tangent_len", builtin("float"), py::float_(16.0), {}},
  };
  py::object shell = host::make_dataclass_shell(m, "StitchParams", fields);
  shell.attr("__doc__") = py::str(
      "Stitching settings; distances in image pixels.\n\n"
      "enabled: False returns every fragment on its own; edge_eps: border tolerance of cut_flags; "
      "dedup_chamfer, dedup_cover: duplicate removal's distance and covered fraction; join_dist, "
      "join_angle_deg: the largest gap and angle (degrees) of a join; dp_eps: simplification "
      "tolerance of each result (0 or less: none); tangent_len: the stretch over which a direction "
      "of travel is measured.");
  host::def_classmethod(
      shell, "from_cfg",
      [](py::object cls, py::object d) {
        // A copy, so the caller's dictionary is never touched; unknown keys are ignored.
        py::dict cfg = d.is_none() ? py::dict() : py::dict(builtin("dict")(d));
        // Only keys present are passed on: {"join_dist": 30, "other": 1} calls cls(join_dist=30).
        // A key whose value is None is passed as None and does not bring back the default.
        py::dict kwargs;
        for (const char* name : kParamNames)
          if (cfg.contains(name)) kwargs[name] = cfg[name];
        // Calling cls rather than StitchParams gives a subclass its own type.
        return cls(**kwargs);
      },
      py::arg("cls"), py::arg("d"), py::doc("A new cls from a settings dictionary d (or None): each key naming a field gives its\n"
              "value as it is, other fields keep their defaults; unknown keys are ignored and d is\n"
              "never changed."));
  host::finish_dataclass(m, shell);
}

// The class is looked up on the module at each call, so a replaced StitchParams is the one used.
py::object default_params() { return state().module.attr("StitchParams")(); }

}  // namespace tavrel::stitch_module

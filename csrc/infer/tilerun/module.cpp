// tavrel_morlan.infer.tilerun: image sources, model runs, whole-image and tiled prediction.
#include <pybind11/pybind11.h>

#include "host/module.h"
#include "infer/tilerun/state.h"

namespace py = pybind11;
namespace host = tavrel::host;

// The state is filled before the add_ calls, so the slots are in place when the functions they
// register come to read them.
TAVREL_MODULE(tilerun, m) {
  using namespace tavrel::tilerun;
  m.doc() = "Prediction of polylines on arrays, image files and rasters, whole or chip by chip.";
  State& s = state();
  // open_source and normalised_image take numpy and Path from State, so rebinding `np` or `Path`
  // on the module does not reach them, unlike the names in the table below.
  s.numpy = host::import_module("numpy");
  m.attr("np") = s.numpy;
  s.path_type = host::import_name("pathlib", "Path");
  m.attr("Path") = s.path_type;
  s.torch = host::import_module("torch");
  m.attr("torch") = s.torch;
  s.range = host::import_name("builtins", "range");
  const struct { host::LateBound* slot; const char* module; const char* name; } outside[] = {
      {&s.extract_chip, "tavrel_morlan.data.tiling", "extract_chip"},
      {&s.make_grid, "tavrel_morlan.data.tiling", "make_grid"},
      {&s.letterbox, "tavrel_morlan.data.transforms", "Letterbox"},
      {&s.line_inst, "tavrel_morlan.data.transforms", "LineInst"},
      {&s.sample, "tavrel_morlan.data.transforms", "Sample"},
      {&s.fragment, "tavrel_morlan.infer.stitch", "Fragment"},
      {&s.stitch_params, "tavrel_morlan.infer.stitch", "StitchParams"},
      {&s.cut_flags, "tavrel_morlan.infer.stitch", "cut_flags"},
      {&s.stitch, "tavrel_morlan.infer.stitch", "stitch"},
      {&s.affine_translate, "tavrel_morlan.geometry", "affine_translate"},
      {&s.transform_points, "tavrel_morlan.geometry", "transform_points"},
      {&s.label_space, "tavrel_morlan.labelspace", "LabelSpace"},
  };
  // Binding puts the name on this module, under the same spelling as at its source, which is where
  // a replacement is looked up later.
  for (const auto& o : outside) o.slot->bind(m, o.module, o.name);

  // Typing generics are subscripted with a tuple: the inner list is the argument types, the second
  // item the result. The type of a temporary str object supplies the `str` class.
  py::module_ typing = py::module_::import("typing");
  // ModelFn = Callable[[torch.Tensor], Dict[str, Any]]
  m.attr("ModelFn") = typing.attr("Callable")[py::make_tuple(
      py::list(py::make_tuple(s.torch.attr("Tensor"))),
      typing.attr("Dict")[py::make_tuple(py::type::of(py::str()), typing.attr("Any"))])];

  register_errors();
  add_sources(m);
  add_runs(m);
  add_tiled(m);
}

// What tavrel_morlan.infer.tilerun takes from other modules, bound once when it loads.
// Outside functions are kept as module attributes (LateBound) and read at every call, so a
// caller who replaces `tilerun.stitch` or `tilerun.make_grid` is honoured.
#pragma once
#include <pybind11/pybind11.h>

#include "host/host.h"

namespace tavrel::tilerun {
namespace py = pybind11;

struct State {
  py::object numpy, torch, path_type, range;
  host::LateBound extract_chip, make_grid;             // tavrel_morlan.data.tiling
  host::LateBound letterbox, line_inst, sample;        // tavrel_morlan.data.transforms
  host::LateBound fragment, stitch_params, cut_flags, stitch;  // tavrel_morlan.infer.stitch
  host::LateBound affine_translate, transform_points;  // tavrel_morlan.geometry
  host::LateBound label_space;                         // tavrel_morlan.labelspace
  host::LateBound own_to_tensor, own_run;              // this module's _to_tensor and _run
  py::object image_source_cls, array_source_cls, raster_source_cls;  // the module's own classes
  py::object blas_controller;  // threadpoolctl's, made at the first prediction (None: not installed)
  py::object blas_limiter;     // the hold on the BLAS while any prediction runs
  int blas_holders = 0;        // predictions running now, in any thread (changed under the GIL)
};

// The module's state; filled by the module initialiser before anything else runs.
State& state();

// Names bound at first use, every time (the host caches the module import itself).
py::object bind_postprocess();
py::object bind_raster_reader(const char* name);

// Errors of the tensor library reach callers as the host types it uses itself.
void register_errors();
void add_sources(py::module_ m);
void add_runs(py::module_ m);
void add_tiled(py::module_ m);

}  // namespace tavrel::tilerun

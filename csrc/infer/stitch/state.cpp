/*
 * Holds the one State shared by the stitching code; bind must run before any geometry name is
 * looked up.
 */
#include "infer/stitch/state.h"

#include "host/attrs.h"

namespace tavrel::stitch_module {

State& state() {
  // Allocated on first use and deliberately left undeleted, so no destructor drops Python
  // references at process exit.
  static State* s = new State();
  return *s;
}

void State::bind(py::module_ m) {
  // Kept so that default_params can find StitchParams later.
  module = m;
  const char* src = "tavrel_morlan.geometry";
  as_points.bind(m, src, "as_points");
  dedupe.bind(m, src, "dedupe");
  bbox.bind(m, src, "bbox");
  arc_length.bind(m, src, "arc_length");
  cumulative_length.bind(m, src, "cumulative_length");
  point_at_arclength.bind(m, src, "point_at_arclength");
  resample_dense.bind(m, src, "resample_dense");
  coverage.bind(m, src, "coverage");
  simplify.bind(m, src, "simplify");
  straighten.bind(m, src, "straighten");
  canonicalize.bind(m, src, "canonicalize");
  points = host::interned("points");
  category_id = host::interned("category_id");
  score = host::interned("score");
  cut_ends = host::interned("cut_ends");
}

}  // namespace tavrel::stitch_module

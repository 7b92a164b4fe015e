#include "infer/tilerun/state.h"

namespace tavrel::tilerun {

State& state() {
  // Never destroyed: it holds host objects that must not be released after the host finalises.
  static State* s = new State();
  return *s;
}

py::object bind_postprocess() { return host::import_name("tavrel_morlan.infer.postprocess", "postprocess"); }

py::object bind_raster_reader(const char* name) { return host::import_name("tavrel_morlan.data.geo", name); }

}  // namespace tavrel::tilerun

#include "infer/writers/polyjson/state.h"

namespace tavrel::polyjson {

State& state() {
  static State* s = new State();  // filled once at module load, never torn down
  return *s;
}

py::object module_attr(const char* name) { return state().module.attr(name); }

}  // namespace tavrel::polyjson

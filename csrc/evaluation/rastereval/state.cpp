/*
 * Holds the module's single State, built by the first call and returned by reference from then on.
 */
#include "evaluation/rastereval/state.h"

namespace tavrel::evaluation::rastereval {

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace tavrel::evaluation::rastereval

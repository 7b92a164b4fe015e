/*
 * Hands callers one shared State, built on the first call.
 */
#include "evaluation/polyeval/state.h"

namespace tavrel::evaluation::polyeval {

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace tavrel::evaluation::polyeval

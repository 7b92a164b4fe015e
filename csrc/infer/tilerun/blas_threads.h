// The BLAS's own thread pool held to one thread while a prediction runs the model.
//
// Torch runs its operators on its own threads; a BLAS with a pool of its own (OpenBLAS built
// with pthreads) then starts that pool inside every one of them, and the oversubscribed machine
// runs several times slower than one thread. Holding the BLAS to one thread leaves the parallel
// work to torch's threads. The caller's setting is restored when the object goes, also when the
// call ends with an exception or KeyboardInterrupt. The setting is the process's: predictions
// running at once (in several threads, or one inside another's model) share one hold, taken by
// the first and given back by the last, so none runs unheld and the caller's setting survives.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::tilerun {
namespace py = pybind11;

class BlasHeldToOne {
 public:
  BlasHeldToOne();
  ~BlasHeldToOne();
  BlasHeldToOne(const BlasHeldToOne&) = delete;
  BlasHeldToOne& operator=(const BlasHeldToOne&) = delete;
};

}  // namespace tavrel::tilerun

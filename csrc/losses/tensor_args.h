// Tensors handed in by callers, for the loss modules (header-only: both include torch).
#pragma once
#include <torch/extension.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "host/torch_args.h"

namespace tavrel::losses {
namespace py = pybind11;

using host::shape_of;
using host::tensor_arg;

inline py::object wrap(const at::Tensor& t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(t)); }

// Loss arithmetic stays float32 whatever autocast region the caller has open.
struct NoAutocast {
  c10::impl::ExcludeDispatchKeyGuard guard{c10::autocast_dispatch_keyset};
};

}  // namespace tavrel::losses

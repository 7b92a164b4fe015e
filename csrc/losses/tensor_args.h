// Tensors handed in by callers, for the loss modules (header-only: both include torch).
#pragma once
#include <torch/extension.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace tavrel::losses {
namespace py = pybind11;

// The caller's tensor; anything else is a TypeError that names the argument.
inline at::Tensor tensor_arg(py::handle v, const std::string& what) {
  if (!THPVariable_Check(v.ptr()))
    host::raise_type_error(what + " must be a tensor, got " + host::to_str(py::type::handle_of(v).attr("__name__")));
  return THPVariable_Unpack(v.ptr());
}

inline py::object wrap(const at::Tensor& t) { return py::reinterpret_steal<py::object>(THPVariable_Wrap(t)); }

inline std::string shape_of(const at::Tensor& t) {
  auto s = t.sizes();
  return host::shape_tuple(std::vector<int64_t>(s.begin(), s.end()));
}

// Loss arithmetic stays float32 whatever autocast region the caller has open.
struct NoAutocast {
  c10::impl::ExcludeDispatchKeyGuard guard{c10::autocast_dispatch_keyset};
};

}  // namespace tavrel::losses

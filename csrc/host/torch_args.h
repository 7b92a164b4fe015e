// Torch modules only (header-only, like torch_errors.h): tensors handed in by callers.
#pragma once
#include <torch/extension.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace tavrel::host {

// The caller's tensor; anything else is a TypeError that names the argument.
inline at::Tensor tensor_arg(pybind11::handle v, const std::string& what) {
  if (!THPVariable_Check(v.ptr()))
    raise_type_error(what + " must be a tensor, got " + to_str(pybind11::type::handle_of(v).attr("__name__")));
  return THPVariable_Unpack(v.ptr());
}

// The tensor as a host object (a new reference to its Python tensor).
inline pybind11::object wrap(const at::Tensor& t) {
  return pybind11::reinterpret_steal<pybind11::object>(THPVariable_Wrap(t));
}

// The tensor's shape in the host's tuple notation: (2, 900, 4), (5,).
inline std::string shape_of(const at::Tensor& t) {
  auto s = t.sizes();
  return shape_tuple(std::vector<int64_t>(s.begin(), s.end()));
}

}  // namespace tavrel::host

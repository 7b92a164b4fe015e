// Argument types that only name what a caller passes, for the signature lines that help() shows.
// Each takes any host object as it comes, since the function converts it itself with the host's
// semantics (int(), float(), np.asarray); the binding's own `handle` would otherwise stand in
// every signature. Any other value is a plain `py::object`, shown as `object`.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

// TAVREL_ARG_TYPE(ArrayArg, "numpy.ndarray"): a py::object whose signature name is the text.
#define TAVREL_ARG_TYPE(Type, shown)                                                          \
  namespace tavrel::host {                                                                    \
  class Type : public pybind11::object {                                                      \
   public:                                                                                    \
    Type() = default;                                                                         \
    explicit Type(pybind11::object o) : pybind11::object(std::move(o)) {}                    \
  };                                                                                          \
  }                                                                                           \
  namespace pybind11::detail {                                                                \
  template <>                                                                                 \
  struct type_caster<tavrel::host::Type> {                                                    \
    PYBIND11_TYPE_CASTER(tavrel::host::Type, const_name(shown));                              \
    bool load(handle src, bool) {                                                             \
      if (!src) return false;                                                                 \
      value = tavrel::host::Type(reinterpret_borrow<object>(src));                            \
      return true;                                                                            \
    }                                                                                         \
    static handle cast(const tavrel::host::Type& src, return_value_policy, handle) {          \
      return src.inc_ref();                                                                   \
    }                                                                                         \
  };                                                                                          \
  }

TAVREL_ARG_TYPE(ArrayArg, "numpy.ndarray")  // an array or anything NumPy converts to one
TAVREL_ARG_TYPE(IntArg, "int")              // anything int() takes
TAVREL_ARG_TYPE(FloatArg, "float")          // anything float() takes
// A tensor, taken (and checked by tensor_arg) or returned as the host object it is: the tensor
// library's own caster names the C++ type (at::Tensor) in signatures.
TAVREL_ARG_TYPE(TensorArg, "torch.Tensor")

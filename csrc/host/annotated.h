// C++ functions with a host function's signature: the annotations of their parameters and result
// (as texts) and their defaults, which `inspect.signature`, `__annotations__` and help() read and
// which a built-in function cannot carry. The object calls the C++ function directly (it is its
// `__wrapped__`), binds as a method when it is a class attribute, and pickles by its qualified
// name, as a host function does.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace tavrel::host {
namespace py = pybind11;

// One text per parameter, in order (nullptr: not annotated), and the result's.
struct Annotations {
  std::vector<const char*> params;
  const char* result = nullptr;
};

namespace annotated_detail {
struct Param {
  const char* name;
  py::object default_value;  // null: required
};
inline void add(std::vector<Param>& out, const py::arg& a) { out.push_back({a.name, py::object()}); }
inline void add(std::vector<Param>& out, const py::arg_v& a) { out.push_back({a.name, a.value}); }
// scope.<name> = the function, as the public entry points below describe.
py::object define(py::handle scope, const char* name, py::object f, const std::vector<Param>& params,
                  const Annotations& annotations, const char* doc);
}  // namespace annotated_detail

// m.<name> = f, whose parameters `args` names in order (py::arg("x"), or py::arg("x") = default).
template <typename F, typename... Args>
py::object def_annotated(py::module_ m, const char* name, F&& f, const Annotations& annotations, const char* doc,
                         const Args&... args) {
  std::vector<annotated_detail::Param> params;
  (annotated_detail::add(params, args), ...);
  py::cpp_function cf(std::forward<F>(f), py::name(name), args...);
  return annotated_detail::define(m, name, cf, params, annotations, doc);
}

// cls.<name> = a method: f takes the instance first, shown as an unannotated `self`, and `args`
// name the parameters after it; `annotations` are theirs.
template <typename F, typename... Args>
py::object def_annotated_method(py::handle cls, const char* name, F&& f, const Annotations& annotations,
                                const char* doc, const Args&... args) {
  std::vector<annotated_detail::Param> params{{"self", py::object()}};
  (annotated_detail::add(params, args), ...);
  Annotations with_self = annotations;
  with_self.params.insert(with_self.params.begin(), nullptr);
  py::cpp_function cf(std::forward<F>(f), py::name(name), py::arg("self"), args...);
  return annotated_detail::define(cls, name, cf, params, with_self, doc);
}

}  // namespace tavrel::host

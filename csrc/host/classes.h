// Builders of real host classes whose methods are C++: a `torch.nn.Module` subclass or a
// dataclass is an ordinary host class (picklable, subclassable, deepcopy-able, state on the
// instance), created with `type(name, bases, namespace)` and given C++ methods afterwards.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrel::host {
namespace py = pybind11;

// type(name, bases, ns) with __module__ and __qualname__ set, stored as m.<name>.
py::object make_class(py::module_ m, const char* name, py::tuple bases, py::dict ns = py::dict());

// A subclass of torch.nn.Module.
py::object make_nn_module_class(py::module_ m, const char* name);

// cls.<name> = an instance method whose C++ body takes `self` first. Extra pybind11 options
// (py::arg(...), defaults) follow the function.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  // No sibling: these methods never overload, and an inherited attribute is not a sibling.
  py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, cf);
}

// The constructor: bound as "_init" and assigned to __init__, so pybind11's constructor
// machinery never sees it; the body takes `self` first and returns nothing.
template <typename F, typename... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name("_init"), py::is_method(cls), extra...);
  py::setattr(cls, "__init__", cf);
}

template <typename F, typename... Extra>
void def_property(py::handle cls, const char* name, F&& getter, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(getter), py::name(name), py::is_method(cls), extra...);
  py::object prop = py::module_::import("builtins").attr("property")(cf);
  py::setattr(cls, name, prop);
}

// The body takes the class (`cls`) first.
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
  py::object cm = py::module_::import("builtins").attr("classmethod")(cf);
  py::setattr(cls, name, cm);
}

template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
  py::object sm = py::module_::import("builtins").attr("staticmethod")(cf);
  py::setattr(cls, name, sm);
}

// One dataclass field: its name, its annotation (any host object or a string) and either a
// default value, a default factory, or nothing (required).
struct Field {
  std::string name;
  py::object annotation;
  py::object default_value;    // null handle: no default
  py::object default_factory;  // null handle: none
  bool compare = true;
  bool repr = true;
};

// A class with the fields' annotations and defaults in its namespace, *not yet* decorated, so
// that C++ methods (notably __post_init__, which the decorator must see) can be added first.
py::object make_dataclass_shell(py::module_ m, const char* name, const std::vector<Field>& fields,
                                py::tuple bases = py::tuple());
// dataclasses.dataclass(cls, **options) on a shell; returns the decorated class (same object)
// and stores it as m.<name>.
py::object finish_dataclass(py::module_ m, py::object shell, py::dict options = py::dict());

}  // namespace tavrel::host

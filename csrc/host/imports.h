// Names a module takes from other modules.
//
// `import_name` has `from module import name` semantics: a missing module or name raises the
// host's ImportError. `LateBound` keeps such a name as an attribute of the importing module and
// reads it back at call time, so a caller who replaces `module.name` (a test double, a patched
// helper) is honoured; while the attribute is still the object bound at load and that object is
// the package's own native function, callers take the C++ fast path instead of a host call.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::host {
namespace py = pybind11;

py::object import_module(const char* module);
py::object import_name(const char* module, const char* name);

class LateBound {
 public:
  LateBound() = default;
  // Binds `from source import name` into `target` as attribute `name` (or `as_name`).
  void bind(py::module_ target, const char* source, const char* name, const char* as_name = nullptr);
  // The module's own function m.<name>, just defined: native until somebody replaces it.
  void capture(py::module_ m, const char* name);
  // The attribute's current value in the importing module.
  py::object get() const;
  // True while the importing module still holds the original native object.
  bool native() const;
  const std::string& name() const { return as_name_; }

 private:
  // Holders of LateBound are made once and never destroyed, so these references stay valid for
  // as long as the host runs and are never released after it has finalised.
  PyObject* target_ = nullptr;  // borrowed: the importing module outlives its functions
  py::object original_;
  bool original_native_ = false;
  std::string as_name_;
};

// A LateBound as one call sees it: the name is read once, when the call first asks, and the
// answer kept until the call ends, so one call never mixes two versions of a name. A module's
// ops interface holds one per name, made at the start of each public call.
class LateChoice {
 public:
  LateChoice() = default;
  explicit LateChoice(const LateBound& name) : name_(&name) {}
  bool native() const;
  py::object get() const;  // the name's value, for a host call

 private:
  const LateBound* name_ = nullptr;
  mutable bool decided_ = false;
  mutable bool native_ = false;
  mutable py::object value_;
};

// A package module marks its native functions by listing them in `_NATIVE` (name -> function);
// `is_native(module, name, obj)` tells whether obj is that very function.
bool is_native(py::handle module, const char* name, py::handle obj);
// True while `type(self).<name>` is still the class's own method (no subclass override).
bool method_is_own(py::handle self, py::handle cls, const char* name);
void mark_native(py::module_ m, const char* name);

}  // namespace tavrel::host

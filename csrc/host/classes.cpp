/*
 * Builds Python classes at run time by calling type with a namespace dict and storing the result
 * on the module. A dataclass takes two steps: the shell turns Field records into annotations and
 * class attributes, and finish_dataclass then applies the decorator, which reads them to generate
 * its methods.
 */
#include "host/classes.h"

namespace tavrel::host {

py::object make_class(py::module_ m, const char* name, py::tuple bases, py::dict ns) {
  // pickle finds a class by its module and qualified name, so both must match the place where the
  // class is stored.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), bases, ns);
  m.attr(name) = cls;
  return cls;
}

py::object make_nn_module_class(py::module_ m, const char* name) {
  py::object base = py::module_::import("torch.nn").attr("Module");
  return make_class(m, name, py::make_tuple(base));
}

py::object make_dataclass_shell(py::module_ m, const char* name, const std::vector<Field>& fields,
                                py::tuple bases) {
  py::module_ dc = py::module_::import("dataclasses");
  py::dict ns, annotations;
  for (const Field& f : fields) {
    // The decorator takes the fields and their order from the annotations, so every field needs an
    // entry here, even one without a default.
    annotations[py::str(f.name)] = f.annotation ? f.annotation : py::module_::import("builtins").attr("object");
    bool plain = f.compare && f.repr;
    // The factory is checked first and wins if both are set, since dataclasses.field rejects a
    // default together with a default_factory.
    if (f.default_factory) {
      ns[py::str(f.name)] = dc.attr("field")(py::arg("default_factory") = f.default_factory,
                                             py::arg("compare") = f.compare, py::arg("repr") = f.repr);
    } else if (f.default_value) {
      if (plain) {
        ns[py::str(f.name)] = f.default_value;
      } else {
        ns[py::str(f.name)] = dc.attr("field")(py::arg("default") = f.default_value,
                                               py::arg("compare") = f.compare, py::arg("repr") = f.repr);
      }
    } else if (!plain) {
      // A required field needs a field() entry only to carry a compare or repr flag that is off;
      // otherwise its annotation is enough.
      ns[py::str(f.name)] = dc.attr("field")(py::arg("compare") = f.compare, py::arg("repr") = f.repr);
    }
  }
  ns["__annotations__"] = annotations;
  return make_class(m, name, bases, ns);
}

py::object finish_dataclass(py::module_ m, py::object shell, py::dict options) {
  py::module_ dc = py::module_::import("dataclasses");
  py::object cls = dc.attr("dataclass")(**options)(shell);
  // With slots=True the decorator returns a new class, so the module attribute must be replaced by
  // the result.
  m.attr(cls.attr("__name__")) = cls;
  return cls;
}

}  // namespace tavrel::host

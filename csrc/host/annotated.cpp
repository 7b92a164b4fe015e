/*
 * Builds callable Python objects that wrap a C++ function and carry a full signature. At
 * definition time the parameters and annotations are checked, turned into an inspect.Signature and
 * stored on a new Function object, which is then set on its module or class. At call time the
 * arguments are checked against the stored names, and the same tuple and dictionary go on to the
 * wrapped function. Defaults are not filled in here; the wrapped function supplies them. Each
 * Function owns its Arguments and its reference to the wrapped function until it is cleared or
 * deallocated.
 */
#include "host/annotated.h"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "host/convert.h"
#include "host/errors.h"

namespace tavrel::host {

namespace {

// What a call is checked against: a host function's parameters, all positional-or-keyword, the
// ones with defaults last.
struct Arguments {
  // Used as the prefix of error messages; a method's includes its class.
  std::string qualname;
  std::vector<std::string> names;
  // The first this many names have no default, so the check for missing arguments looks no
  // further.
  size_t required = 0;
};

// Gives 'a', then 'a' and 'b', then 'a', 'b', and 'c' as the list grows. The list must not be
// empty, since the code reads its last element.
std::string quoted_list(const std::vector<std::string>& names) {
  auto q = [](const std::string& n) { return "'" + n + "'"; };
  if (names.size() == 1) return q(names[0]);
  std::string out;
  // Written as k + 2 < size because the sizes are unsigned, and a subtraction could wrap around.
  for (size_t k = 0; k + 2 < names.size(); ++k) out += q(names[k]) + ", ";
  return out + q(names[names.size() - 2]) + (names.size() > 2 ? ", and " : " and ") + q(names.back());
}

// The host's own checks and messages for a call of a function with these parameters, in the
// host's order: keywords first, then the positional count, then what is missing.
void check_call(const Arguments& a, PyObject* args, PyObject* kwargs) {
  size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args)), count = a.names.size();
  std::vector<char> bound(count, 0);
  // Surplus positional arguments are passed over here, so that a bad keyword is reported before a
  // wrong count.
  for (size_t k = 0; k < given && k < count; ++k) bound[k] = 1;
  if (kwargs) {
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
      std::string key = to_str(item.first);
      size_t k = 0;
      while (k < count && a.names[k] != key) ++k;
      if (k == count) raise_type_error(a.qualname + "() got an unexpected keyword argument '" + key + "'");
      // For parameters a and b, the call f(1, a=2) ends here: the positional 1 has already bound
      // a.
      if (bound[k]) raise_type_error(a.qualname + "() got multiple values for argument '" + key + "'");
      bound[k] = 1;
    }
  }
  if (given > count) {
    bool defaults = a.required < count;
    // With one required parameter out of three and four values given, the text reads "takes from 1
    // to 3 positional arguments but 4 were given".
    std::string takes = defaults ? "from " + std::to_string(a.required) + " to " + std::to_string(count)
                                 : std::to_string(count);
    raise_type_error(a.qualname + "() takes " + takes + " positional argument" + (defaults || count != 1 ? "s" : "") +
                     " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  std::vector<std::string> missing;
  for (size_t k = 0; k < a.required; ++k)
    if (!bound[k]) missing.push_back(a.names[k]);
  if (!missing.empty())
    raise_type_error(a.qualname + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                     (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

// ---- the function type ------------------------------------------------------------------------
// A small native type, so that a call costs what a host function's call costs: the arguments
// checked, then the C++ function called with them as they came.

struct Function {
  // Must stay the first member, because the interpreter sees the object through a PyObject
  // pointer.
  PyObject_HEAD
  PyObject* dict;      // __name__, __qualname__, __module__, __doc__, __annotations__, __signature__
  // Head of the weak reference list, maintained by the interpreter and not an owned reference, so
  // traverse leaves it out.
  PyObject* weakrefs;
  PyObject* wrapped;   // the C++ function
  // Owned and freed in dealloc. It holds no Python objects, so the garbage collector need not see
  // it.
  Arguments* arguments;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

int traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which the collector has to be told
  // about.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_function(self)->dict);
  Py_VISIT(as_function(self)->wrapped);
  return 0;
}

// Breaks reference cycles, for instance through the attribute dictionary. Py_CLEAR sets each field
// to null before dropping the reference, so code run by the release never sees a stale pointer.
int clear(PyObject* self) {
  Py_CLEAR(as_function(self)->dict);
  Py_CLEAR(as_function(self)->wrapped);
  return 0;
}

void dealloc(PyObject* self) {
  // The type is saved first because self can no longer be read once it is freed.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes before the fields are torn down, so a collection started meanwhile does not
  // visit a half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
  clear(self);
  delete as_function(self)->arguments;
  type->tp_free(self);
  // Drops the instance's reference to its heap type, last of all because tp_free is reached
  // through the type.
  Py_DECREF(type);
}

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Function* f = as_function(self);
  try {
    check_call(*f->arguments, args, kwargs);
  } catch (py::error_already_set& e) {
    // A C++ exception must not pass through the interpreter's C frames, so it becomes the current
    // Python error and null signals it.
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // The collector may have run clear on an object that is still reachable from a finaliser.
  if (!f->wrapped) {
    PyErr_SetString(PyExc_TypeError, "the function was cleared");
    return nullptr;
  }
  return PyObject_Call(f->wrapped, args, kwargs);
}

// As a function does: read from a class, the function itself; from an instance, a method.
PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (!instance || instance == Py_None) return Py_NewRef(self);
  // The bound method puts the instance in front of the arguments, where it fills the self
  // parameter.
  return PyMethod_New(self, instance);
}

PyObject* repr(PyObject* self) {
  // Read from the attribute on each call, so a changed __qualname__ shows up.
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (!qualname) return nullptr;
  PyObject* text = PyUnicode_FromFormat("<function %S>", qualname);
  Py_DECREF(qualname);
  return text;
}

// Pickled as a reference to the attribute of its module, as the host pickles its functions.
PyObject* reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

// The type machinery takes the two offset entries as the places of the attribute dictionary and
// the weak reference list. Without the first, define could not set attributes such as
// __signature__.
PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(Function, wrapped), READONLY, "The C++ function called."},
    {nullptr, 0, 0, 0, nullptr}};
// A type made from a spec gets no __dict__ attribute by itself, so it is declared here.
PyGetSetDef getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
// When __reduce__ returns a string, pickle stores a reference to that global name instead of the
// object's contents.
PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_call, reinterpret_cast<void*>(call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("A C++ function (its __wrapped__) with a host function's signature.")},
    {0, nullptr}};
// Python code can neither create instances nor derive from the type; objects come from
// new_function. The GC flag goes together with the traverse and clear slots.
PyType_Spec spec = {"tavrel_morlan.annotated_function", sizeof(Function), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// Made with the module's first annotated function and never destroyed.
PyTypeObject* function_type() {
  static PyObject* type = nullptr;
  // If creation fails, the pointer stays null and the next call tries again.
  if (!type && !(type = PyType_FromSpec(&spec))) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

py::object new_function(py::object wrapped, Arguments* arguments) {
  // Takes ownership at once, so the arguments are freed if making the type or the object throws.
  std::unique_ptr<Arguments> owned(arguments);
  PyTypeObject* type = function_type();
  PyObject* self = type->tp_alloc(type, 0);  // zeroed and tracked
  if (!self) throw py::error_already_set();
  // The reference moves into the object, and dealloc gives it back through clear.
  as_function(self)->wrapped = wrapped.release().ptr();
  as_function(self)->arguments = owned.release();
  return py::reinterpret_steal<py::object>(self);
}

}  // namespace

py::object annotated_detail::define(py::handle scope, const char* name, py::object f,
                                    const std::vector<Param>& params, const Annotations& annotations,
                                    const char* doc) {
  // Checked first, since the loop below indexes the annotations by parameter position.
  if (annotations.params.size() != params.size())
    throw std::invalid_argument(std::string("the annotations of ") + name + " do not match its parameters");
  bool in_class = py::isinstance<py::type>(scope);
  auto arguments = std::make_unique<Arguments>();
  // A method run in class C gets the qualified name "C.run"; a module function keeps its plain
  // name.
  arguments->qualname = in_class ? to_str(scope.attr("__qualname__")) + "." + name : std::string(name);
  for (const Param& p : params) {
    if (!p.default_value) {
      // More names than required ones means that a default has already appeared. For a, b=1, c the
      // counts are 1 and 2 when c arrives, so it is refused.
      if (arguments->required < arguments->names.size())
        throw std::invalid_argument(std::string("a required parameter of ") + name + " follows one with a default");
      ++arguments->required;
    }
    arguments->names.push_back(p.name);
  }

  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  // The marker inspect uses for "no default" and "no annotation", which keeps a default of None
  // distinct from none at all.
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD"), empty = parameter.attr("empty");
  py::list parameters;
  py::dict texts;
  for (size_t k = 0; k < params.size(); ++k) {
    py::str param_name(params[k].name);
    py::object annotation = empty;
    // An unannotated parameter, such as self, stays in the signature but gets no entry in
    // __annotations__.
    if (annotations.params[k]) texts[param_name] = annotation = py::str(annotations.params[k]);
    py::object default_value = params[k].default_value ? params[k].default_value : empty;
    parameters.append(parameter(param_name, kind, py::arg("default") = default_value,
                                py::arg("annotation") = annotation));
  }
  py::object result = empty;
  if (annotations.result) texts["return"] = result = py::str(annotations.result);

  // Copied before the next line releases arguments, after which the pointer here is null.
  py::str qualname(arguments->qualname);
  py::object fn = new_function(std::move(f), arguments.release());
  // A class records its module in __module__, while a module's own name is its __name__.
  fn.attr("__module__") = scope.attr(in_class ? "__module__" : "__name__");
  fn.attr("__name__") = py::str(name);
  fn.attr("__qualname__") = qualname;
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  fn.attr("__annotations__") = texts;
  // inspect.signature stops at an object that has this attribute, so it does not follow
  // __wrapped__ to the C++ function.
  fn.attr("__signature__") = inspect.attr("Signature")(parameters, py::arg("return_annotation") = result);
  // Set last, so the scope receives the function only once its attributes are in place.
  py::setattr(scope, name, fn);
  return fn;
}

}  // namespace tavrel::host

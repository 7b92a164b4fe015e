#include "host/errors.h"

#include "core/interrupt/interrupt.h"

#include <cmath>
#include <new>
#include <stdexcept>

namespace tavrel::host {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }

void refuse_nan(double value, const char* name) {
  if (std::isnan(value)) raise_value_error(std::string(name) + " must be a number, got nan");
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_import_error(const std::string& message) { raise(PyExc_ImportError, message); }
void raise_file_not_found(const std::string& message) { raise(PyExc_FileNotFoundError, message); }

void raise_object(PyObject* type, py::handle arg) {
  // Wrap in a 1-tuple so that a tuple key is not taken as the argument list.
  PyObject* e = PyObject_CallOneArg(type, arg.ptr());
  // If building the exception fails, the error from that failure propagates instead.
  if (!e) throw py::error_already_set();
  PyErr_SetObject(type, e);
  // PyErr_SetObject holds its own reference, so this one is dropped before the throw leaves the
  // function.
  Py_DECREF(e);
  throw py::error_already_set();
}

void raise_key_error(py::handle key) { raise_object(PyExc_KeyError, key); }
void raise_key_error(const std::string& key) { raise_key_error(py::str(key)); }

void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

}  // namespace tavrel::host

namespace tavrel::host {

void register_error_translation() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      PyErr_NoMemory();
    } catch (const interrupt::Stopped&) {
      // The asker left the signal handler's exception pending; it goes to the caller as raised.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}

}  // namespace tavrel::host

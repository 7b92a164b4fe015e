// Raising the host's exception types with exact texts. Each throws py::error_already_set with
// the host error set, so pybind11 hands it to the caller unchanged.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::host {
namespace py = pybind11;

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_key_error(py::handle key);           // KeyError(key), key kept as object
[[noreturn]] void raise_key_error(const std::string& key);   // KeyError('key')
[[noreturn]] void raise_import_error(const std::string& message);
[[noreturn]] void raise_file_not_found(const std::string& message);
[[noreturn]] void raise_not_implemented();                   // NotImplementedError()
[[noreturn]] void raise_object(PyObject* type, py::handle arg);  // type(arg)

// A threshold of NaN compares false with everything, so it would silently keep or drop every
// value: ValueError("<name> must be a number, got nan").
void refuse_nan(double value, const char* name);

// Every module's fallback for C++ allocation failures that no call site named: the host's bare
// MemoryError, never the allocator's own text ("std::bad_alloc", "vector::_M_default_append").
// A loop stopped by a signal (interrupt::Stopped) gives the signal handler's pending exception.
void register_error_translation();

}  // namespace tavrel::host

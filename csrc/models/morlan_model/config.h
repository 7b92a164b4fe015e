// The model configuration section: its key tables and the strict key checks that run before
// anything is built. Plain host objects only (no tensors), so this file compiles fast.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrel::morlan {
namespace py = pybind11;

py::tuple model_keys();  // MODEL_KEYS, in their documented order
py::tuple dn_keys();     // DN_KEYS

struct Section {
  py::dict cfg;  // shallow copy of the caller's section
  py::dict dn;   // the "denoising" sub-section as a new dict ({} when false)
};

// Copies the section, then checks, in this order: unknown keys, missing keys, unknown
// denoising keys. The first failing check raises ValueError; the caller's dicts are untouched.
Section read_section(py::handle cfg_model);

// dn[key] when present, else `fallback`.
py::object dn_value(const py::dict& dn, const char* key, py::object fallback);

}  // namespace tavrel::morlan

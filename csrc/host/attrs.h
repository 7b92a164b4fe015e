// Attribute and item probes where only "absent" is forgiven: a property that raises anything
// other than AttributeError (or a mapping lookup raising other than KeyError) propagates.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>

namespace tavrel::host {
namespace py = pybind11;

std::optional<py::object> attr_if_present(py::handle obj, const char* name);
// d[key] for a dict-like; std::nullopt only when the lookup raises KeyError.
std::optional<py::object> item_if_present(py::handle mapping, py::handle key);
// mapping.get(key) as a dict answers it: any dict, a subclass too, is read from its own table,
// so a defaultdict's factory (__missing__) is never called and nothing is added to it; other
// mappings as item_if_present.
std::optional<py::object> get_if_present(py::handle mapping, py::handle key);
// d[key]; a missing key raises KeyError(key) exactly as the host does.
py::object item(py::handle mapping, const char* key);
// An attribute name made once and interned, as the host interns identifiers: reads through it
// build no text and find the instance's key by identity.
py::str interned(const char* name);

}  // namespace tavrel::host

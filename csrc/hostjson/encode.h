// Host values written as JSON text with the host's json.dump rules: str, None, bools, ints
// (int.__repr__), floats (float.__repr__, NaN/Infinity tokens), lists and tuples, dicts with str,
// float, bool, None or int keys; anything else is a TypeError, a container met again inside
// itself a ValueError, and nesting deeper than the host's recursion limit or than the calling
// thread's stack holds a RecursionError.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/json/writer.h"

namespace tavrel::hostjson {
namespace py = pybind11;

// Containers on the path from the root to the value being written (the cycle check), found in
// constant time however deep the path: the shallow levels, where nearly every value sits, are
// scanned; the deeper ones are also kept in a hash set.
class Markers {
 public:
  // False when `o` is on the path already (a cycle); otherwise `o` is added.
  bool enter(PyObject* o);
  void leave();

 private:
  static constexpr size_t kScanned = 32;
  std::vector<PyObject*> path_;
  std::unordered_set<PyObject*> deep_;
};

void write_value(json::Writer& w, PyObject* o, Markers& markers);
// A str object's characters, escaped as the host escapes them.
void write_str(json::Writer& w, PyObject* s);
void write_key(json::Writer& w, PyObject* key);

// The host's `indent` argument: None gives one line; a str is the unit; anything else is
// ' ' * indent (so an int gives that many blanks, and a float is the host's TypeError). A unit
// the host cannot hold is its OverflowError, one longer than the writer's longest line a
// MemoryError naming it, and one that is not UTF-8 text the host's UnicodeEncodeError.
json::Writer make_writer(py::handle indent, json::Writer::Flush flush = {});
// The MemoryError of an indent whose lines grow beyond the writer's longest (the writer's
// std::length_error, translated).
[[noreturn]] void indent_too_large(size_t chars);

}  // namespace tavrel::hostjson

// Counts of items that a call allocates (resampled points, table rows). Any host integer
// converts, as the host's own `max(n, 2)` or `range(n)` would take it; a count that cannot fit in
// memory raises the host's MemoryError naming the argument, as NumPy reports an array it cannot
// allocate, instead of a C++ allocator's text.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel::host {
namespace py = pybind11;

struct Count {
  py::int_ value;  // the caller's count, as int() gives it, for messages
  int64_t n;       // the same, saturated to the int64 range
};

Count to_count(py::handle v);  // int(v); never an OverflowError

// A byte count as NumPy prints the size of an array it cannot allocate ("32.0 GiB", "128. EiB").
std::string size_text(double bytes);

// MemoryError("Unable to allocate 32.0 GiB for n_samples=2147483648").
[[noreturn]] void raise_allocation(const char* name, const Count& c, size_t item_bytes);

// f() for a count of items of item_bytes each: refused before it starts when the bytes cannot be
// addressed, and its allocator's failure raised as the MemoryError above.
template <class F>
decltype(auto) allocating(const char* name, const Count& c, size_t item_bytes, F&& f) {
  if (c.n > 0 && static_cast<uint64_t>(c.n) > static_cast<uint64_t>(PY_SSIZE_T_MAX) / item_bytes)
    raise_allocation(name, c, item_bytes);
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    raise_allocation(name, c, item_bytes);
  } catch (const std::length_error&) {
    raise_allocation(name, c, item_bytes);
  }
}

}  // namespace tavrel::host

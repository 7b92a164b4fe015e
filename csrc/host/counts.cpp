#include "host/counts.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "host/convert.h"
#include "host/errors.h"
#include "host/text.h"

namespace tavrel::host {

Count to_count(py::handle v) {
  py::int_ value = to_pyint(v);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) n = INT64_MAX;
  if (overflow < 0) n = INT64_MIN;
  return {value, static_cast<int64_t>(n)};
}

// Bytes in the largest binary unit that keeps the figure below 1024, with three significant
// digits, as NumPy prints the size of an array it cannot allocate ("32.0 GiB", "128. EiB").
std::string size_text(double bytes) {
  static const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t u = 0;
  while (u + 1 < sizeof units / sizeof *units && bytes >= 1024.0) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[64];
  if (!std::isfinite(bytes)) return "more than 8 EiB";
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  else std::snprintf(buf, sizeof buf, "%#.3g %s", bytes, units[u]);
  return buf;
}

void raise_allocation(const char* name, const Count& c, size_t item_bytes) {
  double bytes = PyLong_AsDouble(c.value.ptr());
  if (bytes == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bytes = HUGE_VAL;
  }
  bytes *= static_cast<double>(item_bytes);
  raise(PyExc_MemoryError, "Unable to allocate " + size_text(bytes) + " for " + name + "=" + host::repr(c.value));
}

}  // namespace tavrel::host

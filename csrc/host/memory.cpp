#include "host/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/counts.h"
#include "host/errors.h"

namespace tavrel::host {
namespace {

std::optional<uint64_t> meminfo_available() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return std::nullopt;
  char line[256];
  std::optional<uint64_t> kib;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

std::optional<uint64_t> address_space_left() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  if (!read) return std::nullopt;
  const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return used >= lim.rlim_cur ? 0 : lim.rlim_cur - used;
}

}  // namespace

std::optional<uint64_t> obtainable_bytes() {
  std::optional<uint64_t> a = meminfo_available(), b = address_space_left();
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

void require_memory(double bytes, const std::string& what) {
  std::optional<uint64_t> room = obtainable_bytes();
  if (bytes > static_cast<double>(PY_SSIZE_T_MAX) || (room && bytes > static_cast<double>(*room)))
    raise(PyExc_MemoryError, "Unable to allocate " + size_text(bytes) + " for " + what);
}

std::optional<std::string> allocator_failure_text(const std::string& message) {
  if (message.find("can't allocate memory") == std::string::npos) return std::nullopt;
  const char* marker = "tried to allocate ";
  size_t at = message.find(marker);
  unsigned long long bytes = 0;
  if (at != std::string::npos && std::sscanf(message.c_str() + at + std::strlen(marker), "%llu", &bytes) == 1)
    return "Unable to allocate " + size_text(static_cast<double>(bytes));
  return std::string("Unable to allocate memory");
}

}  // namespace tavrel::host

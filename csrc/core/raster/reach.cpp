#include "core/raster/reach.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavrel::raster {

namespace {

bool any_set(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return true;
  }
  for (; i < n; ++i)
    if (p[i]) return true;
  return false;
}

// Calls f(x) for every set pixel of one row, skipping zero words.
template <typename F>
void for_each_set(const uint8_t* row, int width, F&& f) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t w;
    std::memcpy(&w, row + x, 8);
    if (!w) continue;
    for (int k = 0; k < 8; ++k)
      if (row[x + k]) f(x + k);
  }
  for (; x < width; ++x)
    if (row[x]) f(x);
}

bool reached(MaskView b, const Kernel& k, int x, int y) {
  for (const Kernel::Run& r : k.runs) {
    int yy = y + r.dy;
    if (yy < 0 || yy >= b.height) continue;
    int lo = std::max(0, x + r.dx0), hi = std::min(b.width - 1, x + r.dx1);
    if (lo <= hi && any_set(b.row(yy) + lo, static_cast<size_t>(hi - lo + 1))) return true;
  }
  return false;
}

}  // namespace

Kernel Kernel::from_elements(const uint8_t* elems, int rows, int cols, int ax, int ay) {
  Kernel k;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* row = elems + static_cast<size_t>(i) * static_cast<size_t>(cols);
    for (int j = 0; j < cols;) {
      if (!row[j]) {
        ++j;
        continue;
      }
      int start = j;
      while (j < cols && row[j]) ++j;
      k.runs.push_back({i - ay, start - ax, j - 1 - ax});
    }
  }
  std::stable_sort(k.runs.begin(), k.runs.end(),
                   [](const Run& a, const Run& b) { return std::abs(a.dy) < std::abs(b.dy); });
  return k;
}

int64_t count_set(MaskView m) {
  int64_t n = 0;
  for (int y = 0; y < m.height; ++y) for_each_set(m.row(y), m.width, [&](int) { ++n; });
  return n;
}

int64_t count_both(MaskView a, MaskView b) {
  int64_t n = 0;
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* rb = b.row(y);
    for_each_set(a.row(y), a.width, [&](int x) { n += rb[x] != 0; });
  }
  return n;
}

int64_t count_reached(MaskView a, MaskView b, const Kernel& k) {
  int64_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for_each_set(a.row(y), a.width, [&](int x) { n += reached(b, k, x, y); });
  return n;
}

}  // namespace tavrel::raster

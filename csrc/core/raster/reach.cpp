#include "core/raster/reach.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::raster {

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

namespace {
// Bit k of the result is set when byte k of p is non-zero (64 bytes).
uint64_t pack64(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t out = 0;
  for (int q = 0; q < 4; ++q) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    uint64_t empty = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    out |= (~empty & 0xFFFFu) << (16 * q);
  }
  return out;
#else
  uint64_t out = 0;
  for (int k = 0; k < 64; ++k)
    if (p[k]) out |= uint64_t{1} << k;
  return out;
#endif
}
}  // namespace

BitMask BitMask::pack(const uint8_t* bytes, int height, int width) {
  BitMask m;
  m.height_ = height;
  m.width_ = width;
  m.words_ = (static_cast<size_t>(width) + 63) / 64;
  m.bits_.assign(m.words_ * static_cast<size_t>(height), 0);
  size_t full = static_cast<size_t>(width) / 64;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = bytes + static_cast<size_t>(y) * static_cast<size_t>(width);
    uint64_t* out = &m.bits_[static_cast<size_t>(y) * m.words_];
    for (size_t w = 0; w < full; ++w) out[w] = pack64(row + 64 * w);
    for (int x = static_cast<int>(full * 64); x < width; ++x)
      if (row[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
  }
  return m;
}

int64_t BitMask::count() const {
  int64_t n = 0;
  for (uint64_t v : bits_) n += __builtin_popcountll(v);
  return n;
}

bool BitMask::any(int y, int lo, int hi) const {
  lo = std::max(lo, 0);
  hi = std::min(hi, width_ - 1);
  if (y < 0 || y >= height_ || lo > hi) return false;
  const uint64_t* row = &bits_[static_cast<size_t>(y) * words_];
  size_t w0 = static_cast<size_t>(lo) >> 6, w1 = static_cast<size_t>(hi) >> 6;
  uint64_t first = ~uint64_t{0} << (lo & 63), last = ~uint64_t{0} >> (63 - (hi & 63));
  if (w0 == w1) return (row[w0] & first & last) != 0;
  if (row[w0] & first) return true;
  for (size_t w = w0 + 1; w < w1; ++w)
    if (row[w]) return true;
  return (row[w1] & last) != 0;
}

bool BitMask::empty() const {
  for (uint64_t v : bits_)
    if (v) return false;
  return true;
}

Reach count_both(const BitMask& a, const BitMask& b) {
  Reach n;
  a.for_each([&](int x, int y) {
    ++n.total;
    n.reached += b.any(y, x, x);
  });
  return n;
}

Reach count_reached(const BitMask& a, const BitMask& b, const Kernel& k) {
  Reach n;
  a.for_each([&](int x, int y) {
    ++n.total;
    for (const Kernel::Run& r : k.runs)
      if (b.any(y + r.dy, x + r.dx0, x + r.dx1)) {
        ++n.reached;
        return;
      }
  });
  return n;
}

}  // namespace tavrel::raster

#include "core/raster/reach.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

#if defined(__x86_64__) && defined(__GNUC__)
// The same bits, 32 bytes per step.
__attribute__((target("avx2"))) void pack_rows_avx2(const uint8_t* bytes, int height, int width, size_t words,
                                                   uint64_t* bits) {
  const __m256i zero = _mm256_setzero_si256();
  size_t full = static_cast<size_t>(width) / 64;
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < height; ++y) {
    poll.tick();
    const uint8_t* row = bytes + static_cast<size_t>(y) * static_cast<size_t>(width);
    uint64_t* out = bits + static_cast<size_t>(y) * words;
    for (size_t w = 0; w < full; ++w) {
      __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 64 * w));
      __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 64 * w + 32));
      uint64_t empty_lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
      uint64_t empty_hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
      out[w] = ~(empty_lo | (empty_hi << 32));
    }
    for (int x = static_cast<int>(full * 64); x < width; ++x)
      if (row[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
  }
  _mm256_zeroupper();
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
}  // namespace

BitMask BitMask::pack(const uint8_t* bytes, int height, int width) {
  BitMask m;
  m.height_ = height;
  m.width_ = width;
  m.words_ = (static_cast<size_t>(width) + 63) / 64;
  m.bits_.assign(m.words_ * static_cast<size_t>(height), 0);
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) {
    pack_rows_avx2(bytes, height, width, m.words_, m.bits_.data());
    return m;
  }
#endif
  size_t full = static_cast<size_t>(width) / 64;
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < height; ++y) {
    poll.tick();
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
  return any_in(row(y), lo, hi);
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

namespace {
// Kernels whose runs all lie within 32 columns of the anchor: the 64 columns around a pixel are
// one shifted read of a row padded with a zero word on each side, and each run is a mask of it.
bool fits_window(const Kernel& k) {
  for (const Kernel::Run& r : k.runs)
    if (r.dx0 < -32 || r.dx1 > 31 || r.dx0 > r.dx1) return false;
  return true;
}

// out[q] = OR of rows[r][q] over the rows, for q0 <= q < q1.
void or_rows(const std::vector<const uint64_t*>& rows, size_t q0, size_t q1, uint64_t* out) {
  size_t q = q0;
#if defined(__SSE2__)
  for (; q + 2 <= q1; q += 2) {
    __m128i v = _mm_setzero_si128();
    for (const uint64_t* r : rows) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + q)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + q), v);
  }
#endif
  for (; q < q1; ++q) {
    uint64_t v = 0;
    for (const uint64_t* r : rows) v |= r[q];
    out[q] = v;
  }
}

Reach count_reached_window(const BitMask& a, const BitMask& b, const Kernel& k) {
  size_t words = b.words(), stride = words + 2;
  int height = b.height();
  // b's rows with a zero word before and after.
  std::vector<uint64_t> padded(stride * static_cast<size_t>(height), 0);
  interrupt::Poll& copying = interrupt::loop();
  for (int y = 0; y < height; ++y) {
    std::copy(b.row(y), b.row(y) + words, &padded[static_cast<size_t>(y) * stride + 1]);
    copying.tick();
  }
  // Kernel rows with the same columns test the same window: one group each, tested against the
  // OR of its rows of b, in the order of the group's nearest row.
  struct Group {
    int dx0, dx1;
    std::vector<int> dys;
    uint64_t mask;  // window bit 32 + dx for the columns dx
  };
  std::vector<Group> groups;
  for (const Kernel::Run& r : k.runs) {
    auto same = [&](const Group& g) { return g.dx0 == r.dx0 && g.dx1 == r.dx1; };
    auto g = std::find_if(groups.begin(), groups.end(), same);
    if (g == groups.end()) {
      uint64_t mask = (~uint64_t{0} >> (63 - (32 + r.dx1))) & (~uint64_t{0} << (32 + r.dx0));
      groups.push_back({r.dx0, r.dx1, {}, mask});
      g = groups.end() - 1;
    }
    g->dys.push_back(r.dy);
  }
  std::vector<uint64_t> ored(groups.size() * stride);
  std::vector<const uint64_t*> sources;
  Reach n;
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < a.height(); ++y) {
    poll.tick();
    const uint64_t* row = a.row(y);
    // The window of a pixel in word w reads padded words w .. w + 2: only those are ORed.
    size_t w0 = 0, w1 = a.words();
    while (w0 < w1 && !row[w0]) ++w0;
    if (w0 == w1) continue;
    while (!row[w1 - 1]) --w1;
    size_t q0 = w0, q1 = std::min(w1 + 2, stride);
    for (size_t g = 0; g < groups.size(); ++g) {
      sources.clear();
      for (int dy : groups[g].dys)
        if (y + dy >= 0 && y + dy < height) sources.push_back(&padded[static_cast<size_t>(y + dy) * stride]);
      or_rows(sources, q0, q1, &ored[g * stride]);
    }
    for (size_t w = w0; w < w1; ++w)
      for (uint64_t v = row[w]; v; v &= v - 1) {
        // Columns x - 32 .. x + 31 of a padded row start at bit x + 32 of it.
        size_t at = w * 64 + static_cast<size_t>(__builtin_ctzll(v)) + 32;
        size_t word = at >> 6;
        unsigned shift = static_cast<unsigned>(at & 63);
        ++n.total;
        for (size_t g = 0; g < groups.size(); ++g) {
          const uint64_t* u = &ored[g * stride];
          uint64_t window = (u[word] >> shift) | ((u[word + 1] << 1) << (63 - shift));
          if (window & groups[g].mask) {
            ++n.reached;
            break;
          }
        }
      }
  }
  return n;
}
}  // namespace

Reach count_reached(const BitMask& a, const BitMask& b, const Kernel& k) {
  if (a.height() == b.height() && a.width() == b.width() && fits_window(k)) return count_reached_window(a, b, k);
  Reach n;
  int height = std::min(a.height(), b.height()), width = std::min(a.width(), b.width());
  std::vector<const uint64_t*> under(k.runs.size());  // b's row under each run, or none
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < a.height(); ++y) {
    poll.tick();
    const uint64_t* row = a.row(y);
    bool prepared = false;
    for (size_t w = 0; w < a.words(); ++w)
      for (uint64_t v = row[w]; v; v &= v - 1) {
        int x = static_cast<int>(w * 64 + __builtin_ctzll(v));
        ++n.total;
        if (!prepared) {
          for (size_t r = 0; r < k.runs.size(); ++r) {
            int yy = y + k.runs[r].dy;
            under[r] = yy >= 0 && yy < height ? b.row(yy) : nullptr;
          }
          prepared = true;
        }
        for (size_t r = 0; r < k.runs.size(); ++r) {
          if (!under[r]) continue;
          int lo = std::max(x + k.runs[r].dx0, 0), hi = std::min(x + k.runs[r].dx1, width - 1);
          if (lo <= hi && BitMask::any_in(under[r], lo, hi)) {
            ++n.reached;
            break;
          }
        }
      }
  }
  return n;
}

}  // namespace tavrel::raster

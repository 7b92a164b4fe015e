// Pixel counts on 0/1 masks: how many set pixels of one mask a dilation of another mask would
// cover, tested only at the set pixels instead of dilating the whole canvas. Masks are packed
// to one bit per pixel, so a kernel row is tested with a word or two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt/interrupt.h"

namespace tavrel::raster {

// A structuring element as runs of set columns per row, offsets relative to its anchor.
struct Kernel {
  struct Run {
    int dy, dx0, dx1;  // columns dx0..dx1 (inclusive) of row dy are set
  };
  std::vector<Run> runs;  // rows nearest the anchor first, so a hit is usually found early
  // elems: rows x cols bytes, non-zero where the element is set; anchor at (ax, ay).
  static Kernel from_elements(const uint8_t* elems, int rows, int cols, int ax, int ay);
};

class BitMask {
 public:
  // A byte mask of height x width (rows contiguous), non-zero bytes set.
  static BitMask pack(const uint8_t* bytes, int height, int width);
  int height() const { return height_; }
  int width() const { return width_; }
  int64_t count() const;
  bool empty() const;
  // Any set pixel in row y, columns lo..hi (clipped to the mask)?
  bool any(int y, int lo, int hi) const;
  // The words of row y (0 <= y < height).
  const uint64_t* row(int y) const { return &bits_[static_cast<size_t>(y) * words_]; }
  size_t words() const { return words_; }
  // Any set bit in columns lo..hi of a row, 0 <= lo <= hi < width.
  static bool any_in(const uint64_t* row, int lo, int hi) {
    size_t w0 = static_cast<size_t>(lo) >> 6, w1 = static_cast<size_t>(hi) >> 6;
    uint64_t first = ~uint64_t{0} << (lo & 63), last = ~uint64_t{0} >> (63 - (hi & 63));
    if (w0 == w1) return (row[w0] & first & last) != 0;
    if (row[w0] & first) return true;
    for (size_t w = w0 + 1; w < w1; ++w)
      if (row[w]) return true;
    return (row[w1] & last) != 0;
  }
  template <typename F>
  void for_each(F&& f) const;  // f(x, y) for every set pixel

 private:
  int height_ = 0, width_ = 0;
  size_t words_ = 0;  // per row
  std::vector<uint64_t> bits_;
};

struct Reach {
  int64_t reached = 0, total = 0;  // set pixels of `a` that are reached, and all of them
};
// Set pixels of `a` that are set in `b` too.
Reach count_both(const BitMask& a, const BitMask& b);
// Set pixels p of `a` with a set pixel of `b` at p + (dx, dy) for some set kernel element:
// the set pixels of a AND dilate(b, kernel), pixels outside the canvas counting as unset.
Reach count_reached(const BitMask& a, const BitMask& b, const Kernel& k);

template <typename F>
void BitMask::for_each(F&& f) const {
  interrupt::Poll& poll = interrupt::loop();
  for (int y = 0; y < height_; ++y) {
    poll.tick();
    const uint64_t* row = &bits_[static_cast<size_t>(y) * words_];
    for (size_t w = 0; w < words_; ++w)
      for (uint64_t v = row[w]; v; v &= v - 1) f(static_cast<int>(w * 64 + __builtin_ctzll(v)), y);
  }
}

}  // namespace tavrel::raster

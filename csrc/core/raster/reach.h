// Pixel counts on 0/1 masks (one byte per pixel, rows of `width` bytes): how many set pixels of
// one mask a dilation of another mask would cover, computed only at the set pixels instead of
// dilating the whole canvas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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

struct MaskView {
  const uint8_t* data;
  int height, width;  // rows of `width` bytes, contiguous
  const uint8_t* row(int y) const { return data + static_cast<size_t>(y) * static_cast<size_t>(width); }
};

int64_t count_set(MaskView m);
// Set pixels of `a` where `b` is set as well.
int64_t count_both(MaskView a, MaskView b);
// Set pixels p of `a` with a set pixel of `b` at p + (dx, dy) for some set kernel element:
// count_set(a AND dilate(b, kernel)) where pixels outside the canvas count as unset.
int64_t count_reached(MaskView a, MaskView b, const Kernel& k);

}  // namespace tavrel::raster

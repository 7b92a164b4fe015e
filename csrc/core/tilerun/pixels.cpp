#include "core/tilerun/pixels.h"

namespace tavrel::tiles {

void hwc_u8_to_chw_f32(const uint8_t* const* images, size_t b, size_t h, size_t w, float* out, size_t row_begin,
                       size_t row_end) {
  const size_t plane = h * w;
  if (row_end > b * h) row_end = b * h;
  // 256-entry table: the same float32 quotient for every occurrence of a value.
  float lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = static_cast<float>(v) / 255.0f;
  for (size_t row = row_begin; row < row_end; ++row) {
    const size_t i = row / h, y = row % h;
    const uint8_t* src = images[i] + 3 * y * w;
    float* r = out + i * 3 * plane + y * w;
    float* g = r + plane;
    float* bl = g + plane;
    for (size_t p = 0; p < w; ++p) {
      r[p] = lut[src[3 * p]];
      g[p] = lut[src[3 * p + 1]];
      bl[p] = lut[src[3 * p + 2]];
    }
  }
}

static inline double clip1(double v, double hi) {
  if (v < 0.0) return 0.0;
  if (v > hi) return hi;
  return v;  // NaN compares false both ways and is kept
}

void clip_points(double* xy, size_t n, double width, double height) {
  for (size_t i = 0; i < n; ++i) {
    xy[2 * i] = clip1(xy[2 * i], width);
    xy[2 * i + 1] = clip1(xy[2 * i + 1], height);
  }
}

}  // namespace tavrel::tiles

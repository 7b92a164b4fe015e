#include "core/sampling/deformable.h"

#include <cmath>

namespace tavrel::sampling {
namespace {

// The start of a corner's D values, or `zeros` when the corner lies off the map (zero padding).
// Bounds are tested on the floored coordinates as floats, so a NaN or a huge location never
// becomes an out-of-range integer.
inline const float* corner_at(const float* base, const float* zeros, const Level& lv, float x, float y,
                              int64_t stride) {
  if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(lv.width) && y < static_cast<float>(lv.height)))
    return zeros;
  return base + (lv.start + static_cast<int64_t>(y) * lv.width + static_cast<int64_t>(x)) * stride;
}

// acc[c] += w * bilinear(level map, (gx, gy))[c] for c < d, zero padding, corners unaligned.
inline void add_sample(float* acc, const float* base, const float* zeros, const Level& lv, int64_t stride,
                       int64_t d, float gx, float gy, float w) {
  const float ix = ((gx + 1.0f) * static_cast<float>(lv.width) - 1.0f) / 2.0f;
  const float iy = ((gy + 1.0f) * static_cast<float>(lv.height) - 1.0f) / 2.0f;
  // A location that is not finite samples as not a number, as the reference sampler does.
  if (!std::isfinite(ix) || !std::isfinite(iy)) {
    for (int64_t k = 0; k < d; ++k) acc[k] += w * NAN;
    return;
  }
  const float x0 = std::floor(ix), y0 = std::floor(iy);
  const float x1 = x0 + 1.0f, y1 = y0 + 1.0f;
  const float* nw = corner_at(base, zeros, lv, x0, y0, stride);
  const float* ne = corner_at(base, zeros, lv, x1, y0, stride);
  const float* sw = corner_at(base, zeros, lv, x0, y1, stride);
  const float* se = corner_at(base, zeros, lv, x1, y1, stride);
  const float w_nw = (x1 - ix) * (y1 - iy), w_ne = (ix - x0) * (y1 - iy);
  const float w_sw = (x1 - ix) * (iy - y0), w_se = (ix - x0) * (iy - y0);
  for (int64_t k = 0; k < d; ++k) acc[k] += (nw[k] * w_nw + ne[k] * w_ne + sw[k] * w_sw + se[k] * w_se) * w;
}

}  // namespace

void sample_rows(const Problem& p, int64_t begin, int64_t end) {
  const int64_t nl = static_cast<int64_t>(p.levels.size());
  const int64_t d = p.dim, stride = p.heads * p.dim;
  std::vector<float> part(static_cast<size_t>(d)), zeros(static_cast<size_t>(d), 0.0f);
  for (int64_t r = begin; r < end; ++r) {
    const int64_t head = r % p.heads;
    const int64_t b = r / (p.heads * p.queries);
    const float* base = p.value + b * p.positions * stride + head * d;
    const float* g = p.grid + r * nl * p.points * 2;
    const float* w = p.weight + r * nl * p.points;
    float* out = p.out + r * d;
    for (int64_t k = 0; k < d; ++k) out[k] = 0.0f;
    // Each level's points are summed first, then the level is added to the row: the order the
    // per-level reference computation takes.
    for (int64_t l = 0; l < nl; ++l) {
      for (int64_t k = 0; k < d; ++k) part[k] = 0.0f;
      for (int64_t i = 0; i < p.points; ++i, g += 2, ++w) add_sample(part.data(), base, zeros.data(), p.levels[l], stride, d, g[0], g[1], *w);
      for (int64_t k = 0; k < d; ++k) out[k] += part[k];
    }
  }
}

}  // namespace tavrel::sampling

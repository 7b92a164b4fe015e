// Pixel and vertex loops of chip inference: batch layout conversion and clipping to the image.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavrel::tiles {

// b images of h x w x 3 uint8 (rows, columns, channels innermost) into one b x 3 x h x w float32
// block, each value divided by 255 in float32, exactly as a float32 array divided by 255.0.
// Rows [row_begin, row_end) of the b x h rows (image-major) only, so callers can split the work.
void hwc_u8_to_chw_f32(const uint8_t* const* images, size_t b, size_t h, size_t w, float* out, size_t row_begin,
                       size_t row_end);

// x clipped to [0, width] and y to [0, height] (the bounds themselves, not width - 1); NaN stays.
void clip_points(double* xy, size_t n, double width, double height);

}  // namespace tavrel::tiles

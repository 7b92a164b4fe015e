// Whether the ends of a chip prediction lie on a chip border that is not the image border.
#pragma once
#include "core/stitch/ops.h"

namespace tavrel::stitch {

struct ChipFrame {
  double x0, y0, w, h;          // chip origin and size in image pixels
  double image_w, image_h;
  double eps;                   // border tolerance in pixels
};

// (first end cut, last end cut) of a polyline in chip pixels; (false, false) with no vertex.
std::pair<bool, bool> cut_flags(PolyView local, const ChipFrame& frame);

}  // namespace tavrel::stitch

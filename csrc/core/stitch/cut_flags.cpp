#include "core/stitch/cut_flags.h"

#include <cmath>
#include <utility>

#include "core/stitch/probes.h"

namespace tavrel::stitch {

namespace {

// A side cuts when the coordinate is within eps of it and the side is more than eps from the
// image edge: a chip side on (or near) the image border is image border.
bool side_cuts(double coord, double side, double image_edge, double eps) {
  return std::fabs(coord - side) <= eps && std::fabs(side - image_edge) > eps;
}

bool is_cut(Point p, const ChipFrame& f) {
  double bx0 = host_max(f.x0, 0.0), by0 = host_max(f.y0, 0.0);
  double bx1 = host_min(f.x0 + f.w, f.image_w), by1 = host_min(f.y0 + f.h, f.image_h);
  double gx = p.x + f.x0, gy = p.y + f.y0;
  return side_cuts(gx, bx0, 0.0, f.eps) || side_cuts(gx, bx1, f.image_w, f.eps) ||
         side_cuts(gy, by0, 0.0, f.eps) || side_cuts(gy, by1, f.image_h, f.eps);
}

}  // namespace

std::pair<bool, bool> cut_flags(PolyView local, const ChipFrame& frame) {
  if (local.n == 0) return {false, false};
  return {is_cut(first_vertex(local), frame), is_cut(last_vertex(local), frame)};
}

}  // namespace tavrel::stitch

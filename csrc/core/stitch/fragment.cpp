/*
 * Checks coordinates for NaN or infinity and sizes a rounding allowance.
 */
#include "core/stitch/fragment.h"

#include <cmath>

namespace tavrel::stitch {

bool points_finite(PolyView p) {
  for (size_t i = 0; i < 2 * p.n; ++i)
    if (!std::isfinite(p.xy[i])) return false;
  return true;
}

// Limit 5 at (1000, 2000) gives about 3e-6.
double rounding_slack(double limit, Point p) {
  return 1e-9 * (1.0 + std::fabs(limit) + std::fabs(p.x) + std::fabs(p.y));
}

}  // namespace tavrel::stitch

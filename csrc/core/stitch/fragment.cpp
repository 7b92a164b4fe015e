#include "core/stitch/fragment.h"

#include <cmath>

namespace tavrel::stitch {

bool points_finite(PolyView p) {
  for (size_t i = 0; i < 2 * p.n; ++i)
    if (!std::isfinite(p.xy[i])) return false;
  return true;
}

std::vector<int64_t> classes_of(const std::vector<Frag>& frags) {
  std::vector<int64_t> cls;
  cls.reserve(frags.size());
  for (const Frag& fr : frags) cls.push_back(fr.cls);
  return cls;
}

std::vector<uint32_t> all_ids(size_t n) {
  std::vector<uint32_t> ids(n);
  for (size_t k = 0; k < n; ++k) ids[k] = static_cast<uint32_t>(k);
  return ids;
}

std::vector<PolyView> lines_of(const std::vector<Frag>& frags) {
  std::vector<PolyView> lines;
  lines.reserve(frags.size());
  for (const Frag& fr : frags) lines.push_back(fr.pts);
  return lines;
}

// Limit 5 at (1000, 2000) gives about 3e-6.
double rounding_slack(double limit, Point p) {
  return 1e-9 * (1.0 + std::fabs(limit) + std::fabs(p.x) + std::fabs(p.y));
}

}  // namespace tavrel::stitch

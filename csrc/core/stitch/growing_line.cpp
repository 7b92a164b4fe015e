#include "core/stitch/growing_line.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/stitch/measured.h"

namespace tavrel::stitch {

namespace {

constexpr size_t kBlock = 32, kGroup = 32;
constexpr double kInf = std::numeric_limits<double>::infinity();
const Box kEmpty{kInf, kInf, -kInf, -kInf};

void grow(Box& b, double x, double y) {
  if (!(std::isfinite(x) && std::isfinite(y))) return;  // a segment with such a vertex never is nearest
  b.x_min = std::min(b.x_min, x);
  b.y_min = std::min(b.y_min, y);
  b.x_max = std::max(b.x_max, x);
  b.y_max = std::max(b.y_max, y);
}

void grow(Box& b, const Box& c) {
  if (c.x_min > c.x_max) return;
  grow(b, c.x_min, c.y_min);
  grow(b, c.x_max, c.y_max);
}

// A lower bound of the distance from p to anything in b, lowered a little more for the rounding
// of the exact distances it is compared with; infinite for an empty box.
double below(const Box& b, Point p) {
  if (b.x_min > b.x_max) return kInf;
  double dx = std::max({b.x_min - p.x, 0.0, p.x - b.x_max});
  double dy = std::max({b.y_min - p.y, 0.0, p.y - b.y_max});
  double scale = std::max({std::fabs(b.x_min), std::fabs(b.x_max), std::fabs(b.y_min), std::fabs(b.y_max),
                           std::fabs(p.x), std::fabs(p.y)});
  return std::sqrt(dx * dx + dy * dy) - 1e-9 * (1.0 + scale);
}

}  // namespace

GrowingLine::GrowingLine(Coords xy) : xy_(std::move(xy)) {
  PolyView v = geom::view(xy_);
  cum_ = geom::cumulative_length(v);
  size_t segments = size() > 0 ? size() - 1 : 0;
  block_.assign((segments + kBlock - 1) / kBlock, kEmpty);
  for (size_t b = 0; b < block_.size(); ++b) rebox(b);
}

void GrowingLine::rebox(size_t b) {
  Box box = kEmpty;
  size_t first = kBlock * b + 1, last = std::min(kBlock * (b + 1), size() - 1);
  for (size_t i = first; i <= last; ++i) {
    grow(box, xy_[2 * i - 2], xy_[2 * i - 1]);
    grow(box, xy_[2 * i], xy_[2 * i + 1]);
  }
  block_[b] = box;
  group_.resize((block_.size() + kGroup - 1) / kGroup, kEmpty);
  size_t g = b / kGroup;
  Box gb = kEmpty;
  for (size_t k = g * kGroup; k < std::min(block_.size(), (g + 1) * kGroup); ++k) grow(gb, block_[k]);
  group_[g] = gb;
}

// The plain step's projection: the foot on the nearest segment, the first of equally near ones.
// Groups and blocks whose boxes lie farther than the best distance so far hold no segment as near.
double GrowingLine::projected(Point p) const {
  double best = kInf, at = 0.0;
  size_t best_i = 0;
  auto visit = [&](size_t i) {
    double vx = xy_[2 * i] - xy_[2 * i - 2], vy = xy_[2 * i + 1] - xy_[2 * i - 1];
    double wx = p.x - xy_[2 * i - 2], wy = p.y - xy_[2 * i - 1];
    double vv = vx * vx + vy * vy;
    double t = vv > 0.0 ? (wx * vx + wy * vy) / vv : 0.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    double dx = p.x - (xy_[2 * i - 2] + t * vx), dy = p.y - (xy_[2 * i - 1] + t * vy);
    double d = std::sqrt(dx * dx + dy * dy);
    if (d < best || (d == best && i < best_i)) {
      best = d;
      best_i = i;
      at = t == 0.0 ? cum_[i - 1] : (t == 1.0 ? cum_[i] : cum_[i - 1] + t * (cum_[i] - cum_[i - 1]));
    }
  };
  // From the end back: the next piece mostly begins near where the line stops.
  for (size_t g = group_.size(); g-- > 0;) {
    if (below(group_[g], p) > best) continue;
    for (size_t b = std::min(block_.size(), (g + 1) * kGroup); b-- > g * kGroup;) {
      if (below(block_[b], p) > best) continue;
      size_t first = kBlock * b + 1, last = std::min(kBlock * (b + 1), size() - 1);
      for (size_t i = first; i <= last; ++i) visit(i);
    }
  }
  return at;
}

void GrowingLine::truncate(size_t n) {
  xy_.resize(2 * n);
  cum_.resize(n);
  size_t segments = n > 0 ? n - 1 : 0;
  block_.resize((segments + kBlock - 1) / kBlock);
  if (!block_.empty()) rebox(block_.size() - 1);
  else group_.clear();
}

void GrowingLine::append(double x, double y) {
  size_t n = size();
  if (n > 0 && xy_[2 * n - 2] == x && xy_[2 * n - 1] == y) return;
  xy_.push_back(x);
  xy_.push_back(y);
  cum_.push_back(n == 0 ? 0.0 : cum_[n - 1] + geom::segment_length(xy_[2 * n - 2], xy_[2 * n - 1], x, y));
  if (n == 0) return;
  size_t b = (n - 1) / kBlock;  // segment n lies in block (n - 1) / kBlock
  if (b >= block_.size()) block_.push_back(kEmpty);
  Box& box = block_[b];
  grow(box, xy_[2 * n - 2], xy_[2 * n - 1]);
  grow(box, x, y);
  size_t g = b / kGroup;
  if (g >= group_.size()) group_.push_back(kEmpty);
  grow(group_[g], box);
}

void GrowingLine::merge(const Coords& pts) {
  if (pts.empty()) return;
  size_t n = size();
  Point p{pts[0], pts[1]};
  double s = projected(p);
  if (n > 0 && s < cum_[n - 1] - 1e-6) {
    // The vertices before s stay (those with cum < s - 1e-9: a prefix, since the lengths only
    // grow until the first NaN and a NaN never passes), then the point at s.
    size_t keep = n;
    while (keep > 0 && !(cum_[keep - 1] < s - 1e-9)) --keep;
    Point end = point_on(xy_.data(), cum_, s);
    truncate(keep);
    append(end.x, end.y);
  }
  for (size_t k = 0; k + 1 < pts.size(); k += 2) append(pts[k], pts[k + 1]);
}

}  // namespace tavrel::stitch

#include "core/stitch/growing_line.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/stitch/measured.h"

namespace tavrel::stitch {

namespace {

constexpr size_t kFan = 32;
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

GrowingLine::GrowingLine(Coords xy) {
  // Appending a line free of repeats keeps every vertex and sums the lengths in order.
  for (size_t k = 0; k + 1 < xy.size(); k += 2) append(xy[k], xy[k + 1]);
}

// Node `node` of `level` recomputed from the vertices or from the level below.
void GrowingLine::rebox(size_t level, size_t node) {
  Box box = kEmpty;
  if (level == 0) {
    size_t first = kFan * node + 1, last = std::min(kFan * (node + 1), size() - 1);
    for (size_t i = first; i <= last; ++i) {
      grow(box, xy_[2 * i - 2], xy_[2 * i - 1]);
      grow(box, xy_[2 * i], xy_[2 * i + 1]);
    }
  } else {
    const std::vector<Box>& below = levels_[level - 1];
    for (size_t k = kFan * node; k < std::min(below.size(), kFan * (node + 1)); ++k) grow(box, below[k]);
  }
  levels_[level][node] = box;
}

// The plain step's projection: the foot on the nearest segment, the first of equally near ones.
// Runs whose boxes lie farther than the best distance so far hold no segment as near.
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
  if (levels_.empty()) return at;
  // From the end back: the next piece mostly begins near where the line stops.
  std::vector<std::pair<size_t, size_t>> stack;  // (level, node), the later nodes on top
  for (size_t k = 0; k < levels_.back().size(); ++k) stack.push_back({levels_.size() - 1, k});
  while (!stack.empty()) {
    auto [level, node] = stack.back();
    stack.pop_back();
    if (below(levels_[level][node], p) > best) continue;
    if (level == 0) {
      size_t first = kFan * node + 1, last = std::min(kFan * (node + 1), size() - 1);
      for (size_t i = first; i <= last; ++i) visit(i);
      continue;
    }
    size_t end = std::min(levels_[level - 1].size(), kFan * (node + 1));
    for (size_t k = kFan * node; k < end; ++k) stack.push_back({level - 1, k});
  }
  return at;
}

void GrowingLine::truncate(size_t n) {
  xy_.resize(2 * n);
  cum_.resize(n);
  size_t nodes = n > 1 ? (n - 2) / kFan + 1 : 0;  // segments 1 .. n - 1
  for (size_t level = 0; level < levels_.size(); ++level) {
    levels_[level].resize(nodes);
    if (nodes > 0) rebox(level, nodes - 1);
    nodes = nodes > 0 ? (nodes - 1) / kFan + 1 : 0;
  }
  while (!levels_.empty() && levels_.back().empty()) levels_.pop_back();
}

void GrowingLine::append(double x, double y) {
  size_t n = size();
  if (n > 0 && xy_[2 * n - 2] == x && xy_[2 * n - 1] == y) return;
  xy_.push_back(x);
  xy_.push_back(y);
  cum_.push_back(n == 0 ? 0.0 : cum_[n - 1] + geom::segment_length(xy_[2 * n - 2], xy_[2 * n - 1], x, y));
  if (n == 0) return;
  // Segment n lies in node (n - 1) / kFan of level 0, and so on up; a level is added on top
  // while the one below has more than one node.
  size_t node = (n - 1) / kFan;
  for (size_t level = 0;; ++level, node /= kFan) {
    if (level == levels_.size()) {
      if (level > 0 && levels_[level - 1].size() <= 1) break;
      // A new top level covers all of the level below, the segment just added included.
      size_t count = level == 0 ? 0 : (levels_[level - 1].size() - 1) / kFan + 1;
      levels_.emplace_back(count, kEmpty);
      for (size_t k = 0; k < count; ++k) rebox(level, k);
    }
    std::vector<Box>& boxes = levels_[level];
    if (node >= boxes.size()) boxes.resize(node + 1, kEmpty);
    grow(boxes[node], xy_[2 * n - 2], xy_[2 * n - 1]);
    grow(boxes[node], x, y);
  }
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

#include "core/stitch/segment_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/interrupt/interrupt.h"
#include "core/stitch/fragment.h"

namespace tavrel::stitch {

namespace {

constexpr size_t kFan = 8;  // entries per leaf, children per branch

bool meets(const geom::Box& b, double x0, double y0, double x1, double y1) {
  return !(b.x_max < x0 || x1 < b.x_min || b.y_max < y0 || y1 < b.y_min);
}

geom::Box join(const geom::Box& a, const geom::Box& b) {
  return {std::min(a.x_min, b.x_min), std::min(a.y_min, b.y_min), std::max(a.x_max, b.x_max),
          std::max(a.y_max, b.y_max)};
}

}  // namespace

SegmentIndex::SegmentIndex(size_t ids, double piece)
    : piece_(std::isfinite(piece) && piece > 0.0 ? piece : 1.0), stamp_(ids, 0) {}

void SegmentIndex::add_box(uint32_t id, const geom::Box& b) {
  // Grown by a hair, for the rounding of the points the callers measure on the segment.
  double pad = 1e-9 * (1.0 + std::max({std::fabs(b.x_min), std::fabs(b.x_max), std::fabs(b.y_min), std::fabs(b.y_max)}));
  entries_.push_back({{b.x_min - pad, b.y_min - pad, b.x_max + pad, b.y_max + pad}, id});
}

void SegmentIndex::add_point(uint32_t id, double x, double y) {
  all_.push_back(id);
  if (std::isfinite(x) && std::isfinite(y)) add_box(id, {x, y, x, y});
}

void SegmentIndex::add_polyline(uint32_t id, geom::PolyView p, bool vertices) {
  interrupt::tick();
  all_.push_back(id);
  for (size_t i = 0; i < p.n; ++i) {
    bool here = std::isfinite(p.x(i)) && std::isfinite(p.y(i));
    if (vertices && here) add_box(id, {p.x(i), p.y(i), p.x(i), p.y(i)});
    if (i == 0 || !here || !(std::isfinite(p.x(i - 1)) && std::isfinite(p.y(i - 1)))) continue;
    double ax = p.x(i - 1), ay = p.y(i - 1), bx = p.x(i), by = p.y(i);
    double count = std::ceil(geom::segment_length(ax, ay, bx, by) / piece_);
    size_t pieces = std::isfinite(count) && count > 1.0 ? static_cast<size_t>(std::min(count, 1e6)) : 1;
    for (size_t k = 0; k < pieces; ++k) {
      double t0 = static_cast<double>(k) / static_cast<double>(pieces);
      double t1 = static_cast<double>(k + 1) / static_cast<double>(pieces);
      double x0 = k == 0 ? ax : ax + t0 * (bx - ax), y0 = k == 0 ? ay : ay + t0 * (by - ay);
      double x1 = k + 1 == pieces ? bx : ax + t1 * (bx - ax), y1 = k + 1 == pieces ? by : ay + t1 * (by - ay);
      add_box(id, {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)});
    }
  }
}

void SegmentIndex::build() {
  // Sort-tile-recursive packing: strips by x centre, each strip by y centre, then fixed fans.
  // The order only shapes the tree, so it is taken on single-precision keys, which sort fast;
  // ties go by the other centre, so that many boxes on one line of centres (parallel lines cut
  // in step) still fall into strips and leaves of neighbours. The sorts are most of the work, so
  // their comparisons tick (a stop leaves only this index unsorted).
  size_t n = entries_.size();
  interrupt::Poll& poll = interrupt::current();
  struct Key {
    float a, b;
    uint32_t at;
  };
  std::vector<Key> keys(n);
  for (size_t k = 0; k < n; ++k) {
    const geom::Box& e = entries_[k].box;
    keys[k] = {static_cast<float>(0.5 * (e.x_min + e.x_max)), static_cast<float>(0.5 * (e.y_min + e.y_max)),
               static_cast<uint32_t>(k)};
  }
  auto by_ab = [&](const Key& l, const Key& r) {
    poll.tick();
    return l.a < r.a || (l.a == r.a && (l.b < r.b || (l.b == r.b && l.at < r.at)));
  };
  std::sort(keys.begin(), keys.end(), by_ab);
  size_t leaves = (n + kFan - 1) / kFan;
  size_t strips = std::max<size_t>(1, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(leaves)))));
  size_t per_strip = std::max<size_t>(1, (leaves + strips - 1) / strips) * kFan;
  for (size_t s0 = 0; s0 < n; s0 += per_strip) {
    auto first = keys.begin() + static_cast<long>(s0), last = keys.begin() + static_cast<long>(std::min(n, s0 + per_strip));
    for (auto it = first; it != last; ++it) std::swap(it->a, it->b);
    std::sort(first, last, by_ab);
  }
  std::vector<Entry> sorted(n);
  for (size_t k = 0; k < n; ++k) sorted[k] = entries_[keys[k].at];
  entries_.swap(sorted);
  levels_.clear();
  std::vector<geom::Box> level(n);
  for (size_t k = 0; k < n; ++k) {
    poll.tick();
    level[k] = entries_[k].box;
  }
  levels_.push_back(std::move(level));
  while (levels_.back().size() > 1 || levels_.size() < 2) {  // a root above the entries, always
    const std::vector<geom::Box>& below = levels_.back();
    std::vector<geom::Box> up;
    for (size_t k = 0; k < below.size(); k += kFan) {
      poll.tick();
      geom::Box b = below[k];
      for (size_t c = k + 1; c < std::min(below.size(), k + kFan); ++c) b = join(b, below[c]);
      up.push_back(b);
    }
    levels_.push_back(std::move(up));
  }
  active_.clear();
  for (const std::vector<geom::Box>& lv : levels_) active_.emplace_back(lv.size(), 0);
  id_active_.assign(stamp_.size(), 0);
  first_.assign(stamp_.size() + 1, 0);
  for (const Entry& e : entries_) ++first_[e.id + 1];
  for (size_t k = 0; k + 1 < first_.size(); ++k) first_[k + 1] += first_[k];
  at_.resize(n);
  std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
  for (size_t k = 0; k < n; ++k) {
    poll.tick();
    at_[fill[entries_[k].id]++] = static_cast<uint32_t>(k);
  }
}

void SegmentIndex::activate(uint32_t id) {
  if (id_active_[id]) return;
  id_active_[id] = 1;
  for (uint32_t k = first_[id]; k < first_[id + 1]; ++k) {
    size_t node = at_[k];
    for (size_t lv = 0; lv < active_.size() && !active_[lv][node]; ++lv, node /= kFan) active_[lv][node] = 1;
  }
}

void SegmentIndex::take(uint32_t id) {
  if (stamp_[id] == round_) return;
  stamp_[id] = round_;
  out_.push_back(id);
}

const std::vector<uint32_t>& SegmentIndex::query(double x0, double y0, double x1, double y1, bool active_only) {
  query_upto(x0, y0, x1, y1, active_only, SIZE_MAX);
  return out_;
}

bool SegmentIndex::query_upto(double x0, double y0, double x1, double y1, bool active_only, size_t limit) {
  out_.clear();
  if (++round_ == 0) {  // the stamps wrapped: start them afresh
    std::fill(stamp_.begin(), stamp_.end(), 0);
    round_ = 1;
  }
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) {
    for (uint32_t id : all_)
      if (!active_only || id_active_[id]) take(id);
  } else if (!entries_.empty()) {
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    auto open = [&](size_t lv, size_t k) {
      return (!active_only || active_[lv][k]) && meets(levels_[lv][k], x0, y0, x1, y1);
    };
    stack_.clear();
    if (open(levels_.size() - 1, 0)) stack_.push_back({levels_.size() - 1, 0});
    while (!stack_.empty()) {
      auto [lv, k] = stack_.back();
      stack_.pop_back();
      size_t end = std::min(levels_[lv - 1].size(), (k + 1) * kFan);
      for (size_t c = k * kFan; c < end; ++c) {
        if (!open(lv - 1, c)) continue;
        if (lv != 1) {
          stack_.push_back({lv - 1, c});
          continue;
        }
        take(entries_[c].id);
        if (out_.size() > limit) return false;
      }
    }
  }
  if (out_.size() > limit) return false;
  std::sort(out_.begin(), out_.end());
  return true;
}

double choose_piece(const std::vector<geom::PolyView>& lines, double radius) {
  double total = 0.0;
  size_t segments = 0;
  for (const geom::PolyView& p : lines)
    for (size_t i = 1; i < p.n; ++i) {
      double len = geom::segment_length(p.x(i - 1), p.y(i - 1), p.x(i), p.y(i));
      if (!std::isfinite(len)) continue;
      total += len;
      ++segments;
    }
  double spread = segments ? total / (4.0 * static_cast<double>(segments)) : 0.0;
  double piece = std::max({8.0 * radius, 32.0, std::isfinite(spread) ? spread : 0.0});
  return std::isfinite(piece) ? piece : 1.0;
}

ClassSegments::ClassSegments(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members, double piece)
    : groups_(cls, members) {
  for (const std::vector<uint32_t>& ids : groups_.ids) index_.emplace_back(ids.size(), piece);
}

void ClassSegments::build() {
  for (SegmentIndex& s : index_) s.build();
}

const std::vector<uint32_t>& ClassSegments::near_point(int64_t cls, double x, double y, double radius,
                                                       bool active_only) {
  out_.clear();
  int64_t g = groups_.find(cls);
  if (g < 0) return out_;
  double r = std::max(radius, 0.0) + rounding_slack(radius, {x, y});  // NaN stays NaN
  const std::vector<uint32_t>& ids = groups_.ids[static_cast<size_t>(g)];
  for (uint32_t local : index_[static_cast<size_t>(g)].query(x - r, y - r, x + r, y + r, active_only)) out_.push_back(ids[local]);
  return out_;  // ascending: local ids follow the ascending members
}

const std::vector<uint32_t>* ClassSegments::few_near_point(int64_t cls, double x, double y, double radius,
                                                           size_t limit) {
  out_.clear();
  int64_t g = groups_.find(cls);
  if (g < 0) return &out_;
  double r = std::max(radius, 0.0) + rounding_slack(radius, {x, y});
  SegmentIndex& index = index_[static_cast<size_t>(g)];
  if (!index.query_upto(x - r, y - r, x + r, y + r, true, limit)) return nullptr;
  const std::vector<uint32_t>& ids = groups_.ids[static_cast<size_t>(g)];
  for (uint32_t local : index.found()) out_.push_back(ids[local]);
  return &out_;
}

}  // namespace tavrel::stitch

#include "core/stitch/grid.h"

#include "core/stitch/fragment.h"

#include <algorithm>
#include <cmath>

namespace tavrel::stitch {

bool box_finite(const geom::Box& b) {
  return std::isfinite(b.x_min) && std::isfinite(b.y_min) && std::isfinite(b.x_max) &&
         std::isfinite(b.y_max);
}

geom::Box finite_extent(const std::vector<geom::Box>& boxes) {
  geom::Box e{0.0, 0.0, 0.0, 0.0};
  bool any = false;
  for (const geom::Box& b : boxes) {
    if (!box_finite(b)) continue;
    // The first finite box replaces the zero box outright; merging with it would stretch the
    // extent to the origin.
    if (!any) {
      e = b;
      any = true;
      continue;
    }
    e.x_min = std::min(e.x_min, b.x_min);
    e.y_min = std::min(e.y_min, b.y_min);
    e.x_max = std::max(e.x_max, b.x_max);
    e.y_max = std::max(e.y_max, b.y_max);
  }
  return e;
}

BoxGrid::BoxGrid(const geom::Box& extent, double cell, size_t max_cells, size_t ids)
    : x0_(extent.x_min), y0_(extent.y_min), stamp_(ids, 0) {
  double w = extent.x_max - extent.x_min, h = extent.y_max - extent.y_min;
  if (!std::isfinite(w) || !std::isfinite(h)) w = h = 0.0;  // extents beyond double range
  double limit = static_cast<double>(std::max<size_t>(max_cells, 1));
  // The side must be positive before the loop, as multiplying zero by 1.25 would never end it. A
  // 100 x 100 extent with side 10 needs 121 cells; under a limit of 100 the side becomes 12.5,
  // giving 81.
  cell = std::isfinite(cell) && cell > 0.0 ? cell : 1.0;
  while ((std::floor(w / cell) + 1.0) * (std::floor(h / cell) + 1.0) > limit) cell *= 1.25;
  cell_ = cell;
  nx_ = static_cast<long>(std::floor(w / cell)) + 1;
  ny_ = static_cast<long>(std::floor(h / cell)) + 1;
}

bool BoxGrid::cell_range(double lo, double hi, double origin, long count, long* a, long* b) const {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
  if (hi < lo) std::swap(lo, hi);
  // Clamping happens on doubles because converting an out-of-range double to long is undefined.
  // With origin 0, side 10 and 5 cells, the interval -7 to 23 gives -1 and 2, clamped to cells 0
  // to 2.
  double fa = std::floor((lo - origin) / cell_), fb = std::floor((hi - origin) / cell_);
  double top = static_cast<double>(count - 1);
  *a = static_cast<long>(std::clamp(fa, 0.0, top));
  *b = static_cast<long>(std::clamp(fb, 0.0, top));
  return true;
}

void BoxGrid::add_cells(uint32_t id, long ax, long bx, long ay, long by) {
  for (long iy = ay; iy <= by; ++iy)
    for (long ix = ax; ix <= bx; ++ix) {
      uint32_t c = static_cast<uint32_t>(iy * nx_ + ix);
      // consecutive segments of one line mostly share cells: skip the plain repeats
      if (!pending_.empty() && pending_.back().first == c && pending_.back().second == id) continue;
      pending_.push_back({c, id});
    }
}

void BoxGrid::insert(uint32_t id, const geom::Box& box) {
  all_.push_back(id);
  long ax, bx, ay, by;
  if (!cell_range(box.x_min, box.x_max, x0_, nx_, &ax, &bx) || !cell_range(box.y_min, box.y_max, y0_, ny_, &ay, &by)) {
    everywhere_.push_back(id);
    return;
  }
  add_cells(id, ax, bx, ay, by);
}

void BoxGrid::insert_segments(uint32_t id, geom::PolyView p) {
  all_.push_back(id);
  size_t segments = p.n > 1 ? p.n - 1 : p.n;  // a single vertex stands for itself
  // Entries past this mark belong to this id alone, so a non-finite segment found later can undo
  // the earlier ones before the id goes to everywhere_.
  size_t mark = pending_.size();
  for (size_t i = 0; i < segments; ++i) {
    size_t j = p.n > 1 ? i + 1 : i;
    long ax, bx, ay, by;
    if (!cell_range(p.x(i), p.x(j), x0_, nx_, &ax, &bx) || !cell_range(p.y(i), p.y(j), y0_, ny_, &ay, &by)) {
      pending_.resize(mark);
      everywhere_.push_back(id);
      return;
    }
    add_cells(id, ax, bx, ay, by);
  }
}

void BoxGrid::build() {
  size_t cells = static_cast<size_t>(nx_ * ny_);
  start_.assign(cells + 1, 0);
  // Counts are stored one cell ahead so that the running sum turns them into start offsets.
  // Entries in cells 0, 0 and 2 of three give 0, 2, 0, 1 and then 0, 2, 2, 3, leaving cell 1
  // empty.
  for (auto [c, id] : pending_) ++start_[c + 1];
  for (size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
  ids_.resize(pending_.size());
  // A separate cursor per cell advances while ids are placed, so start_ keeps its offsets for the
  // queries.
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (auto [c, id] : pending_) ids_[fill[c]++] = id;
  pending_.clear();
  pending_.shrink_to_fit();
}

size_t BoxGrid::crowd() const {
  size_t most = 0;
  for (size_t c = 0; c + 1 < start_.size(); ++c) most = std::max<size_t>(most, start_[c + 1] - start_[c]);
  return most + everywhere_.size();
}

const std::vector<uint32_t>& BoxGrid::query(double x0, double y0, double x1, double y1) {
  out_.clear();
  if (++round_ == 0) {  // the stamps wrapped: start them afresh
    std::fill(stamp_.begin(), stamp_.end(), 0);
    round_ = 1;
  }
  auto take = [&](uint32_t id) {
    // An id filed under several cells is taken once per query. Comparing with the round number
    // saves clearing the stamps each time.
    if (stamp_[id] == round_) return;
    stamp_[id] = round_;
    out_.push_back(id);
  };
  long ax, bx, ay, by;
  if (!cell_range(x0, x1, x0_, nx_, &ax, &bx) || !cell_range(y0, y1, y0_, ny_, &ay, &by)) {
    for (uint32_t id : all_) take(id);
  } else {
    for (uint32_t id : everywhere_) take(id);
    for (long iy = ay; iy <= by; ++iy)
      for (long ix = ax; ix <= bx; ++ix) {
        size_t c = static_cast<size_t>(iy * nx_ + ix);
        for (uint32_t k = start_[c]; k < start_[c + 1]; ++k) take(ids_[k]);
      }
  }
  std::sort(out_.begin(), out_.end());
  return out_;
}

double choose_cell(const std::vector<geom::Box>& boxes, double radius) {
  double sum = 0.0;
  size_t count = 0;
  for (const geom::Box& b : boxes) {
    if (!box_finite(b)) continue;
    double side = std::max(b.x_max - b.x_min, b.y_max - b.y_min);
    if (!std::isfinite(side)) continue;
    sum += side;
    ++count;
  }
  double typical = count ? sum / static_cast<double>(count) : 0.0;
  // Boxes with longer sides 40 and 60 have a typical side of 50, so half is 25; a radius of 20
  // raises the cell to 40.
  double cell = std::max(0.5 * typical, 2.0 * radius);
  return std::isfinite(cell) && cell > 0.0 ? cell : 1.0;
}

double choose_segment_cell(const std::vector<geom::PolyView>& lines, double radius) {
  double sum = 0.0;
  size_t count = 0;
  for (const geom::PolyView& p : lines)
    for (size_t i = 1; i < p.n; ++i) {
      double side = std::max(std::fabs(p.x(i) - p.x(i - 1)), std::fabs(p.y(i) - p.y(i - 1)));
      if (!std::isfinite(side)) continue;
      sum += side;
      ++count;
    }
  double typical = count ? sum / static_cast<double>(count) : 0.0;
  // Uses the full typical segment length, not half: length 8 with radius 5 gives a cell of 10.
  double cell = std::max(typical, 2.0 * radius);
  return std::isfinite(cell) && cell > 0.0 ? cell : 1.0;
}

}  // namespace tavrel::stitch

namespace tavrel::stitch {

ClassGroups::ClassGroups(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members)
    : group(cls.size(), 0), local(cls.size(), 0) {
  for (uint32_t id : members) {
    auto it = std::lower_bound(classes.begin(), classes.end(), std::make_pair(cls[id], uint32_t{0}));
    if (it == classes.end() || it->first != cls[id]) {
      it = classes.insert(it, {cls[id], static_cast<uint32_t>(ids.size())});
      ids.emplace_back();
    }
    group[id] = it->second;
    local[id] = static_cast<uint32_t>(ids[it->second].size());
    ids[it->second].push_back(id);
  }
}

int64_t ClassGroups::find(int64_t cls) const {
  auto it = std::lower_bound(classes.begin(), classes.end(), std::make_pair(cls, uint32_t{0}));
  return it == classes.end() || it->first != cls ? -1 : static_cast<int64_t>(it->second);
}

ClassGrids::ClassGrids(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members,
                       const std::vector<geom::Box>& boxes, double cell)
    : groups_(cls, members) {
  for (const std::vector<uint32_t>& ids : groups_.ids) {
    std::vector<geom::Box> own;
    for (uint32_t id : ids) own.push_back(boxes[id]);
    grids_.emplace_back(finite_extent(own), cell, 16 * ids.size() + 64, ids.size());
  }
}

void ClassGrids::build() {
  for (BoxGrid& g : grids_) g.build();
}

const std::vector<uint32_t>& ClassGrids::query(int64_t cls, double x0, double y0, double x1, double y1) {
  out_.clear();
  int64_t g = groups_.find(cls);
  if (g < 0) return out_;
  const std::vector<uint32_t>& ids = groups_.ids[static_cast<size_t>(g)];
  for (uint32_t local : grids_[static_cast<size_t>(g)].query(x0, y0, x1, y1)) out_.push_back(ids[local]);
  return out_;  // ascending: local ids follow the ascending members
}

size_t ClassGrids::crowd() const {
  size_t most = 0;
  for (const BoxGrid& g : grids_) most = std::max(most, g.crowd());
  return most;
}

// Both grow the region a little beyond the exact bound, for the rounding of the tests after.
const std::vector<uint32_t>& ClassGrids::near_box(int64_t cls, const geom::Box& b, double margin) {
  double slack = rounding_slack(margin, {b.x_min, b.y_min}) + rounding_slack(0.0, {b.x_max, b.y_max});
  double m = margin + slack;
  return query(cls, b.x_min - m, b.y_min - m, b.x_max + m, b.y_max + m);
}

const std::vector<uint32_t>& ClassGrids::near_point(int64_t cls, double x, double y, double radius) {
  // The argument order matters: std::max returns its first argument when that is NaN, so a NaN
  // radius reaches the query and lists the whole category. A negative radius counts as 0.
  double r = std::max(radius, 0.0) + rounding_slack(radius, {x, y});
  return query(cls, x - r, y - r, x + r, y + r);
}

}  // namespace tavrel::stitch

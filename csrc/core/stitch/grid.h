// A uniform grid over boxes, for finding the boxes that may come near a query region without
// comparing all pairs. It only narrows the search: callers run their exact tests on what it
// returns. A box (or query) that is not finite cannot be placed, so such boxes are returned
// for every query and such queries return every id.
#pragma once
#include <cstdint>
#include <vector>

#include "core/geometry/polyline.h"

namespace tavrel::stitch {

class BoxGrid {
 public:
  // Cells of side `cell` over `extent` (grown until there are at most about `max_cells`);
  // boxes and queries beyond the extent fall into the border cells. Ids are below `ids`.
  BoxGrid(const geom::Box& extent, double cell, size_t max_cells, size_t ids);

  // Adds id under its box.
  void insert(uint32_t id, const geom::Box& box);
  // Adds id under the box of each of its segments: a query then finds it only near the line
  // itself, not anywhere in its box. A polyline that is not finite goes everywhere.
  void insert_segments(uint32_t id, geom::PolyView p);
  // Packs the cells; call once, after the last insert and before the first query.
  void build();

  // The most ids one query of a single cell lists: the largest cell, and those everywhere.
  size_t crowd() const;

  // The ids whose boxes may meet [x0, x1] x [y0, y1], each once, in ascending order.
  // Inverted intervals are taken between their two ends; non-finite bounds return all ids.
  const std::vector<uint32_t>& query(double x0, double y0, double x1, double y1);

 private:
  bool cell_range(double lo, double hi, double origin, long count, long* a, long* b) const;
  void add_cells(uint32_t id, long ax, long bx, long ay, long by);

  double x0_ = 0.0, y0_ = 0.0, cell_ = 1.0;
  long nx_ = 1, ny_ = 1;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;  // (cell, id) until build()
  std::vector<uint32_t> start_, ids_;                   // cell c holds ids_[start_[c] .. start_[c + 1])
  std::vector<uint32_t> everywhere_, all_;
  std::vector<uint32_t> stamp_;
  uint32_t round_ = 0;
  std::vector<uint32_t> out_;
};

// A grid whose cells hold more ids than this makes every query near them scan that many: a
// search then takes the segment tree instead (segment_index.h), which lists only what is near.
constexpr size_t kCrowdedCell = 128;

// An extent covering the finite boxes (an empty box at the origin when there are none).
geom::Box finite_extent(const std::vector<geom::Box>& boxes);
bool box_finite(const geom::Box& b);
// A cell side for boxes like these queried within `radius`: about half a typical box side.
double choose_cell(const std::vector<geom::Box>& boxes, double radius);
// A cell side for segments of these polylines queried within `radius`.
double choose_segment_cell(const std::vector<geom::PolyView>& lines, double radius);

}  // namespace tavrel::stitch

namespace tavrel::stitch {

// The ids that take part, grouped by category: each id's group and its number within it.
struct ClassGroups {
  ClassGroups(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members);
  // The group of category cls, or -1 when no member has it.
  int64_t find(int64_t cls) const;

  std::vector<uint32_t> group, local;
  std::vector<std::vector<uint32_t>> ids;  // per group: local id -> id, ascending
  std::vector<std::pair<int64_t, uint32_t>> classes;  // sorted (category, group)
};

// One grid per category over the ids that take part: pairs of different categories are never
// tested, so a query lists only the ids of its own category.
class ClassGrids {
 public:
  // cls[id] for every id; `members` the ids that go into the grids, ascending; `boxes[id]`
  // their boxes (for the extents); `cell` the side of a cell.
  ClassGrids(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members,
             const std::vector<geom::Box>& boxes, double cell);

  void insert(uint32_t id, const geom::Box& box) { grid_of(id).insert(groups_.local[id], box); }
  void insert_segments(uint32_t id, geom::PolyView p) { grid_of(id).insert_segments(groups_.local[id], p); }
  void build();

  // The ids of category `cls` whose boxes may meet the region, ascending (see BoxGrid::query).
  const std::vector<uint32_t>& query(int64_t cls, double x0, double y0, double x1, double y1);
  // ... whose boxes may come within `margin` of box b (every one the box test can pass).
  const std::vector<uint32_t>& near_box(int64_t cls, const geom::Box& b, double margin);
  // ... whose boxes may come within `radius` of the point; a NaN radius lists them all.
  const std::vector<uint32_t>& near_point(int64_t cls, double x, double y, double radius);
  // The largest crowd of any of the grids (BoxGrid::crowd).
  size_t crowd() const;

 private:
  BoxGrid& grid_of(uint32_t id) { return grids_[groups_.group[id]]; }

  ClassGroups groups_;
  std::vector<BoxGrid> grids_;
  std::vector<uint32_t> out_;
};

}  // namespace tavrel::stitch

// A uniform grid over boxes, for finding the boxes that may come near a query region without
// comparing all pairs. It only narrows the search: callers run their exact tests on what it
// returns. A box (or query) that is not finite cannot be placed, so such boxes are returned
// for every query and such queries return every box.
#pragma once
#include <cstdint>
#include <vector>

#include "core/geometry/polyline.h"

namespace tavrel::stitch {

class BoxGrid {
 public:
  // Cells of side `cell` over `extent` (clamped to at most about `max_cells` cells); boxes and
  // queries beyond the extent fall into the border cells. `ids` is the number of distinct ids.
  BoxGrid(const geom::Box& extent, double cell, size_t max_cells, size_t ids);

  // Adds id with its box; `everywhere` forces it into every query's answer.
  void insert(uint32_t id, const geom::Box& box, bool everywhere = false);

  // The ids whose boxes may meet [x0, x1] x [y0, y1], each once, in ascending order.
  // Inverted intervals are taken between their two ends; non-finite bounds return all ids.
  const std::vector<uint32_t>& query(double x0, double y0, double x1, double y1);

 private:
  bool cell_range(double lo, double hi, double origin, long count, long* a, long* b) const;

  double x0_ = 0.0, y0_ = 0.0, cell_ = 1.0;
  long nx_ = 1, ny_ = 1;
  std::vector<std::vector<uint32_t>> cells_;
  std::vector<uint32_t> everywhere_;
  std::vector<uint32_t> all_;
  std::vector<uint32_t> stamp_;
  uint32_t round_ = 0;
  std::vector<uint32_t> out_;
};

// An extent covering the finite boxes (an empty box at the origin when there are none).
geom::Box finite_extent(const std::vector<geom::Box>& boxes);
bool box_finite(const geom::Box& b);

}  // namespace tavrel::stitch

namespace tavrel::stitch {
// A cell side for boxes like these queried within `radius`: about half a typical box side.
double choose_cell(const std::vector<geom::Box>& boxes, double radius);
}  // namespace tavrel::stitch

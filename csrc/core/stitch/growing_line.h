// The line a chain merge builds, kept with its cumulative lengths and boxes over runs of its
// segments, so that each merge step costs what it cuts and appends plus a search that skips the
// runs that cannot hold the nearest point: a long chain merges in time linear in its length.
// Every figure is the one the plain step computes on the whole line, to the last bit.
#pragma once
#include <vector>

#include "core/stitch/ops.h"

namespace tavrel::stitch {

class GrowingLine {
 public:
  // Starts from a line whose adjacent vertices all differ (as dedupe leaves it).
  explicit GrowingLine(Coords xy);

  // One merge step: cut back where `pts` begins (its first vertex projected onto the whole
  // line), then append pts, adjacent repeats removed.
  void merge(const Coords& pts);

  Coords take() { return std::move(xy_); }

 private:
  size_t size() const { return xy_.size() / 2; }
  double projected(Point p) const;
  void truncate(size_t n);            // keeps vertices [0, n)
  void append(double x, double y);    // skips a repeat of the last vertex
  void rebox(size_t level, size_t node);

  Coords xy_;
  std::vector<double> cum_;
  // Boxes (x_min, y_min, x_max, y_max) over the finite vertices of runs of segments: node b of
  // level 0 holds segments [kFan * b + 1, kFan * (b + 1)], node k of a level above holds the
  // nodes [kFan * k, kFan * (k + 1)) of the level below.
  std::vector<std::vector<Box>> levels_;
};

}  // namespace tavrel::stitch

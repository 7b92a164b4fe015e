// The module's late-bound names as one set of operations: the drawing and counting of a bucket
// and the ratios run in C++ while their names are still the module's own, and through the names'
// current values otherwise. A RasterOps is made at the start of every public call and passed
// down; it reads each name once, when the call first needs it.
#pragma once
#include <pybind11/pybind11.h>

#include <array>

#include "evaluation/rastereval/raster.h"
#include "host/host.h"

namespace tavrel::evaluation::rastereval {
namespace py = pybind11;

class RasterOps {
 public:
  RasterOps();

  // polyeval's record converters, as this module holds them (always a host call).
  py::object as_pred(py::handle x) const;
  py::object as_gt(py::handle x) const;

  // One bucket of one image for the accumulator `self`: its lines drawn, then self.radius and
  // self.counts[bucket] read, then the four pixel counts made. Natively while both
  // rasterize_lines_mask and dilate_mask are the module's own, with them otherwise.
  struct Bucket {
    py::object counts;  // self.counts[bucket], the list the counts are added to
    Counts add;
  };
  Bucket count(py::handle self, py::handle bucket, py::handle pred_lines, py::handle gt_lines,
               py::handle crowd_lines, py::handle size_wh) const;

  double ratio(py::handle num, py::handle den) const;
  double f1(double p, double r) const;

 private:
  enum Name { kAsPred, kAsGt, kRasterize, kDilate, kRatio, kF1, kCount };
  Bucket count_with_functions(py::handle self, py::handle bucket, py::handle pred_lines, py::handle gt_lines,
                              py::handle crowd_lines, py::handle size_wh) const;
  std::array<host::LateChoice, kCount> names_;
};

}  // namespace tavrel::evaluation::rastereval

// A packed tree of boxes over the segments of polylines, for finding the polylines that may pass
// within a distance of a point. A query visits only the branches whose boxes meet its region, so
// it finds the segments near the point and not every segment that shares a coarse cell with it,
// however long, dense or unevenly spread the lines are. Long segments are held in pieces, so a
// box stays close to its line. It only narrows the search: callers run their exact tests on what
// it returns.
#pragma once
#include <cstdint>
#include <vector>

#include "core/geometry/polyline.h"
#include "core/stitch/grid.h"

namespace tavrel::stitch {

class SegmentIndex {
 public:
  // Ids are below `ids`; a segment longer than `piece` is held as pieces of about that length.
  SegmentIndex(size_t ids, double piece);

  // Adds the segments of p whose two ends are finite (a segment with another end lies at no
  // distance from a point), and with `vertices` also every finite vertex on its own.
  void add_polyline(uint32_t id, geom::PolyView p, bool vertices);
  // Adds a point.
  void add_point(uint32_t id, double x, double y);
  // Packs the tree; call once, after the last add and before the first query.
  void build();

  // Marks id as one that queries with `active_only` return. Cheap: a query then skips the
  // branches holding no active id, so a search among few chosen ids out of many costs as much
  // as those few do.
  void activate(uint32_t id);

  // The ids with a piece or point whose box meets [x0, x1] x [y0, y1], each once, ascending.
  // A region that is not finite returns every id added (with `active_only`, every active one).
  const std::vector<uint32_t>& query(double x0, double y0, double x1, double y1, bool active_only = false);
  // The same, giving up (false) once more than `limit` ids are found; `limit` bounds the work.
  bool query_upto(double x0, double y0, double x1, double y1, bool active_only, size_t limit);
  const std::vector<uint32_t>& found() const { return out_; }

 private:
  struct Entry {
    geom::Box box;
    uint32_t id;
  };
  void add_box(uint32_t id, const geom::Box& b);
  void take(uint32_t id);

  double piece_;
  std::vector<Entry> entries_;
  std::vector<std::vector<geom::Box>> levels_;  // levels_[0] boxes of entries_, then their groups
  std::vector<std::vector<char>> active_;       // per level: the node holds an active id
  std::vector<uint32_t> first_, at_;            // id k's entries are at_[first_[k] .. first_[k + 1])
  std::vector<char> id_active_;
  std::vector<uint32_t> all_, stamp_, out_;
  std::vector<std::pair<size_t, size_t>> stack_;  // (level, node) still to open
  uint32_t round_ = 0;
};

// A piece length for segments of these polylines queried within `radius`: short enough that a
// box stays near its line, long enough that all pieces together stay a few times the segments.
double choose_piece(const std::vector<geom::PolyView>& lines, double radius);

// One index per category over the ids that take part, as ClassGrids.
class ClassSegments {
 public:
  ClassSegments(const std::vector<int64_t>& cls, const std::vector<uint32_t>& members, double piece);

  void add_polyline(uint32_t id, geom::PolyView p, bool vertices) {
    index_[groups_.group[id]].add_polyline(groups_.local[id], p, vertices);
  }
  void add_point(uint32_t id, double x, double y) { index_[groups_.group[id]].add_point(groups_.local[id], x, y); }
  void build();
  void activate(uint32_t id) { index_[groups_.group[id]].activate(groups_.local[id]); }

  // The ids of category cls that may lie within `radius` of (x, y), ascending; a point or radius
  // that is not finite lists them all (with `active_only`, the active ones).
  const std::vector<uint32_t>& near_point(int64_t cls, double x, double y, double radius, bool active_only = false);
  // The active ones only, or nullptr once there are more than `limit` of them.
  const std::vector<uint32_t>* few_near_point(int64_t cls, double x, double y, double radius, size_t limit);

 private:
  ClassGroups groups_;
  std::vector<SegmentIndex> index_;
  std::vector<uint32_t> out_;
};

}  // namespace tavrel::stitch

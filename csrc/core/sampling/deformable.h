// Multi-level deformable sampling: for every (batch, query, head) row, the softmax-weighted sum
// of bilinear samples of each level's value map at a few learned locations. One pass reads the
// projected values where they lie and writes the row's output in place, so a caller can split
// the rows among threads (each row is computed by one thread, in a fixed order, whatever the
// split).
#pragma once
#include <cstdint>
#include <vector>

namespace tavrel::sampling {

struct Level {
  int64_t height, width;  // the level's map size
  int64_t start;          // its first position in the flattened memory (row-major y * width + x)
};

// Views of contiguous float32 arrays:
//   value   (B, S, H, D)     S = positions of all levels
//   grid    (B, Q, H, L, K, 2) locations (x, y) in [-1, 1], pixel centres at (2 i + 1) / size - 1
//                             (out-of-map corners read as zero)
//   weight  (B, Q, H, L, K)
//   out     (B, Q, H, D)
struct Problem {
  const float* value;
  const float* grid;
  const float* weight;
  float* out;
  int64_t batch, queries, heads, dim, positions, points;
  std::vector<Level> levels;

  int64_t rows() const { return batch * queries * heads; }
};

// Rows [begin, end) of the flat (B, Q, H) index.
void sample_rows(const Problem& p, int64_t begin, int64_t end);

}  // namespace tavrel::sampling

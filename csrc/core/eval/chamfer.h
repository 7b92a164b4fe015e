// Symmetric mean Chamfer distance between lines of two sample stacks, in one fused pass per pair
// (no S x S' temporaries). Figures equal the NumPy formulation bit for bit: per-sample minima
// of sqrt(dx*dx + dy*dy), pairwise means over samples, 0.5 * (forward + backward).
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

namespace tavrel::eval {

// L lines of S samples each, kept as separate x and y rows so the inner loop runs on vectors.
class SampleStack {
 public:
  // data: (L, S, 2) interleaved x, y, row-major.
  SampleStack(const double* data, size_t lines, size_t samples);
  size_t lines() const { return lines_; }
  size_t samples() const { return samples_; }
  const double* xs(size_t k) const { return &x_[k * samples_]; }
  const double* ys(size_t k) const { return &y_[k * samples_]; }
  bool finite(size_t k) const { return finite_[k] != 0; }
  struct Box { double x0, y0, x1, y1; };
  const Box& box(size_t k) const { return box_[k]; }
  // Lower bound of every sample-to-sample distance between line i here and line j of other,
  // as computed in floating point; NaN when either line is not finite.
  double box_gap(size_t i, const SampleStack& other, size_t j) const;

 private:
  size_t lines_, samples_;
  std::unique_ptr<double[]> x_, y_;
  std::vector<Box> box_;
  std::vector<char> finite_;
};

// Reusable per-thread buffers of the kernel.
struct ChamferScratch {
  std::vector<double> fwd, bwd, lanes;
};

double chamfer_pair(const SampleStack& a, size_t i, const SampleStack& b, size_t j, ChamferScratch& s);
// A lower bound of chamfer_pair for finite lines, from sample-to-box distances: O(S) work.
double chamfer_floor(const SampleStack& a, size_t i, const SampleStack& b, size_t j, ChamferScratch& s);

// out[i * G + j] = chamfer(a_i, b_j); both stacks non-empty with samples > 0.
void chamfer_matrix(const SampleStack& a, const SampleStack& b, double* out);

// out[i * G + j] = chamfer(a_i, b_j) * scale, or +inf where the box bound proves that value is
// above `limit` (so no comparison with a threshold <= limit can tell the difference). A
// non-finite limit disables the pruning. With `out_rows`, line a_i fills row out_rows[i] of out
// instead of row i.
void chamfer_matrix_scaled(const SampleStack& a, const SampleStack& b, double scale, double limit,
                           double* out, const size_t* out_rows = nullptr);

}  // namespace tavrel::eval

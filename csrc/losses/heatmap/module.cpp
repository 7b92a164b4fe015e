// tavrel_morlan.losses.heatmap: BCE-with-logits and soft Dice of the line-heatmap logits.
#include <torch/extension.h>

#include "host/host.h"
#include "host/torch_args.h"
#include "host/torch_autocast.h"
#include "host/torch_errors.h"

namespace py = pybind11;
namespace host = tavrel::host;

namespace {

using host::NoAutocast;
using host::shape_of;
using host::tensor_arg;
using host::wrap;

// (bce, dice): element-mean BCE, and the Dice loss pooled over every (image, class) map whose
// target has positive mass. Maps are weighted by that 0/1 mask rather than selected, so the
// whole batch is one vectorised pass.
std::pair<at::Tensor, at::Tensor> heatmap_terms(const at::Tensor& logits_in, const at::Tensor& target_in,
                                                double eps) {
  // The guard works until the function returns, so it has to be created before the first tensor
  // operation.
  NoAutocast no_autocast;
  // Converting both inputs lets half-precision logits or an integer target through and fixes the
  // dtype of both results.
  const at::Tensor x = logits_in.to(at::kFloat);
  const at::Tensor y = target_in.to(at::kFloat);
  at::Tensor bce = at::binary_cross_entropy_with_logits(x, y);

  const int64_t b = x.size(0), k = x.size(1);
  // Elements per map, worked out by hand because reshape cannot infer a -1 size for an empty
  // tensor. Shape (2, 3, 4, 5) gives 120 / 6 = 20, and a plain (B, K) input gives 1.
  const int64_t m = k == 0 || b == 0 ? 0 : x.numel() / (b * k);
  const at::Tensor p = x.sigmoid().reshape({b, k, m});
  const at::Tensor t = y.reshape({b, k, m});
  const at::Tensor t_sum = t.sum(-1);
  const at::Tensor inter = (p * t).sum(-1);
  const at::Tensor denom = p.sum(-1) + t_sum;
  // rsub(a, 1.0) is 1.0 - a. For two elements with t = 1 and p = 0.5, inter is 1 and denom is 3,
  // so with eps = 1 the loss is 1 - 3 / 4 = 0.25.
  const at::Tensor dice_map = at::rsub((inter * 2.0 + eps) / (denom + eps), 1.0);
  const at::Tensor has_pos = (t_sum > 0).to(at::kFloat);
  const at::Tensor n_pos = has_pos.sum();
  // With no positive map the sum is 0 and the clamp makes the divisor 1, giving 0 instead of the
  // NaN of 0 / 0.
  at::Tensor dice = (dice_map * has_pos).sum() / n_pos.clamp_min(1.0);
  return {bce, dice};
}

py::tuple heatmap_loss(host::TensorArg logits_obj, host::TensorArg target_obj, host::FloatArg eps_obj) {
  at::Tensor logits = tensor_arg(logits_obj, "logits");
  at::Tensor target = tensor_arg(target_obj, "target");
  if (!logits.sizes().equals(target.sizes()))
    host::raise_value_error("heatmap_loss: shapes differ " + shape_of(logits) + " vs " + shape_of(target));
  // The map split reads size(1), so a tensor with fewer than two dimensions has to be refused
  // before that.
  if (logits.dim() < 2)
    host::raise_value_error("heatmap_loss: logits must be (B, K, ...), got " + shape_of(logits));
  const double eps = host::to_double(eps_obj);
  // Declared outside the block because the results must outlive it. Arguments are converted before
  // the GIL is released and results wrapped after it is taken back, since both steps touch Python
  // objects.
  std::pair<at::Tensor, at::Tensor> r;
  {
    py::gil_scoped_release nogil;
    r = heatmap_terms(logits, target, eps);
  }
  return py::make_tuple(wrap(r.first), wrap(r.second));
}

}  // namespace

TAVREL_MODULE(heatmap, m) {
  host::register_torch_error_translation();
  m.doc() = "Auxiliary line-heatmap loss: BCE-with-logits plus soft Dice.";
  m.def("heatmap_loss", &heatmap_loss, py::arg("logits"), py::arg("target"), py::arg("eps") = 1.0,
        "(bce, dice) of heatmap logits (B, K, ...) against a soft target in [0, 1] of the same shape,\n"
        "both 0-dimensional float32, computed in float32 whatever autocast region is open: the element\n"
        "mean of BCE-with-logits, and the soft Dice loss 1 - (2 sum(p t) + eps) / (sum(p) + sum(t) + eps),\n"
        "p = sigmoid(logits), averaged over the (image, class) maps whose target has positive mass (0\n"
        "when none has).");
  host::mark_native(m, "heatmap_loss");
}

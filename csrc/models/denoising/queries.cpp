/*
 * Turns target polylines into noised decoder queries and builds the mask that keeps their groups
 * apart. The caller counts the real instances and pads the points to P slots first; build then
 * picks n_gt targets per image, repeats them in alternating positive and negative blocks, applies
 * noise, reversal and label flips, and flattens each copy into P queries. n_gt may not exceed G.
 * Moving a random draw changes the results for a given seed.
 */
#include "models/denoising/queries.h"

#include <algorithm>

namespace tavrel::dn {

int64_t max_real_instances(const at::Tensor& inst_mask) {
  // Tested first because max() over no elements raises an error.
  if (inst_mask.size(0) == 0 || inst_mask.size(1) == 0) return 0;
  return inst_mask.sum(1).max().item<int64_t>();
}

at::Tensor pad_slots(const at::Tensor& points, int64_t p) {
  int64_t s = points.size(2);
  if (s >= p) return points;
  at::Tensor last = points.narrow(2, s - 1, 1);
  // expand repeats the last slot as a view, and cat makes the copy. With s = 3 and p = 5, slot 2
  // fills slots 3 and 4.
  return at::cat({points, last.expand({points.size(0), points.size(1), p - s, points.size(3)})}, 2);
}

Queries build(const Options& opt, const Inputs& in, int64_t n_gt, int64_t num_groups,
              const at::Tensor& label_embed, const at::Tensor& dn_indicator,
              const at::Tensor& pt_content, const at::Tensor& pt_pos) {
  const at::Device device = in.labels.device();
  const int64_t B = in.labels.size(0);
  const int64_t P = opt.p_max;
  const auto i64 = at::TensorOptions().dtype(at::kLong).device(device);
  const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device);

  // Selection: real slots first in slot order (one stable sort), cut to n_gt gt slots.
  at::Tensor not_real = at::logical_not(in.inst_mask).to(at::kByte);
  // A mask row 0, 1, 1 becomes keys 1, 0, 0 and order 1, 2, 0. Without a stable sort, equal keys
  // could swap slots.
  at::Tensor order = std::get<1>(at::sort(not_real, /*stable=*/true, /*dim=*/1, /*descending=*/false))
                         .narrow(1, 0, n_gt);
  at::Tensor sel_valid = in.inst_mask.gather(1, order);
  at::Tensor gt_index = at::where(sel_valid, order, at::scalar_tensor(-1, i64));
  at::Tensor label = at::where(sel_valid, in.labels.gather(1, order).to(at::kLong), at::scalar_tensor(0, i64));
  // Padding copies get one vertex, and the clamp keeps the reversed indices below P.
  at::Tensor npt = at::where(sel_valid, in.n_points.gather(1, order), at::scalar_tensor(1, i64)).clamp(1, P);
  at::Tensor pts = in.points.gather(1, order.view({B, n_gt, 1, 1}).expand({B, n_gt, P, 2}));
  pts = at::where(sel_valid.view({B, n_gt, 1, 1}), pts, at::scalar_tensor(0.5, f32));

  // Copies: 2 * num_groups blocks of n_gt; block 2g positive, block 2g + 1 negative.
  const int64_t rep = 2 * num_groups;
  const int64_t n_dn = rep * n_gt;
  gt_index = gt_index.repeat({1, rep});
  label = label.repeat({1, rep});
  npt = npt.repeat({1, rep});
  pts = pts.repeat({1, rep, 1, 1});
  at::Tensor pair = at::cat({at::zeros({n_gt}, i64.dtype(at::kBool)), at::ones({n_gt}, i64.dtype(at::kBool))});
  at::Tensor neg_row = pair.repeat({num_groups});
  at::Tensor is_negative = neg_row.unsqueeze(0).expand({B, n_dn}).contiguous();

  // Point noise (draws 1 and 2).
  const double lam = opt.point_noise;
  at::Tensor u = at::rand({B, n_dn, P, 2}, f32);
  at::Tensor pos_noise = (u * 2 - 1) * lam;
  at::Tensor sign = at::where(at::rand({B, n_dn, P, 2}, f32) < 0.5, at::scalar_tensor(-1.0, f32),
                              at::scalar_tensor(1.0, f32));
  // The size runs from lam up to lam * neg_scale: with 0.03 and 2.0, u = 0.5 gives 0.015 + 0.03 =
  // 0.045. A neg_scale below 1 acts as 1.
  at::Tensor neg_noise = sign * (u * lam * std::max(opt.neg_scale - 1.0, 0.0) + lam);
  at::Tensor noise = at::where(neg_row.view({1, n_dn, 1, 1}), neg_noise, pos_noise);
  at::Tensor noised = (pts + noise).clamp(0.0, 1.0);

  // Reversal of the valid prefix (draw 3); later slots repeat the new last vertex.
  at::Tensor reversed = at::rand({B, n_dn}, f32) < 0.5;
  at::Tensor slot = at::arange(P, i64).view({1, 1, P});
  // For npt = 3 and P = 5 the indices are 2, 1, 0, -1, -2, clamped to 2, 1, 0, 0, 0.
  at::Tensor idx_rev = (npt.unsqueeze(2) - 1 - slot).clamp_min(0);
  at::Tensor src = at::where(reversed.unsqueeze(2), idx_rev, slot.expand({B, n_dn, P}));
  at::Tensor ref = noised.gather(2, src.unsqueeze(3).expand({B, n_dn, P, 2}));

  // Label flips (draws 4 and 5); padding copies (label 0) never flip.
  at::Tensor flip = at::logical_and(at::rand({B, n_dn}, f32) < opt.label_noise, label > 0);
  // The upper bound is exclusive, hence the + 1. A draw can equal the label it replaces.
  at::Tensor drawn = at::randint(1, opt.num_classes + 1, {B, n_dn}, i64);
  at::Tensor noised_labels = at::where(flip, drawn, label);

  at::Tensor emb_idx = at::where(noised_labels > 0, noised_labels - 1, at::scalar_tensor(opt.num_classes, i64));
  at::Tensor content = at::embedding(label_embed, emb_idx).unsqueeze(2) + pt_content.to(at::kFloat).reshape({1, 1, P, -1}) +
                       dn_indicator.select(0, 0);
  const int64_t D = content.size(3);
  Queries q;
  // Slot s of copy c lands at index c * P + s, and the positions and reference points below use
  // the same layout.
  q.content = content.reshape({B, n_dn * P, D});
  q.pos_static = pt_pos.reshape({1, 1, P, pt_pos.size(1)}).expand({B, n_dn, P, pt_pos.size(1)}).reshape({B, n_dn * P, pt_pos.size(1)});
  q.ref = ref.reshape({B, n_dn * P, 2});
  q.gt_index = gt_index;
  q.is_negative = is_negative;
  q.reversed = reversed;
  q.noised_labels = noised_labels;
  q.n_gt = n_gt;
  return q;
}

at::Tensor attention_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, const at::Device& device) {
  const auto i64 = at::TensorOptions().dtype(at::kLong).device(device);
  // With n_match = 2 and two groups of 2 the ids are -1, -1, 0, 0, 1, 1; a pair is blocked exactly
  // where its ids differ.
  at::Tensor ids = at::cat({at::full({n_match}, -1, i64), at::arange(groups, i64).repeat_interleave(dn_per_group)});
  return ids.unsqueeze(1) != ids.unsqueeze(0);
}

}  // namespace tavrel::dn

// Contrastive denoising queries: the tensor algorithm, free of the host language.
#pragma once
#include <ATen/ATen.h>

#include <cstdint>

namespace tavrel::dn {

struct Options {
  int64_t num_classes;
  int64_t p_max;
  double label_noise;
  double point_noise;
  double neg_scale;
  int64_t max_instances;
};

struct Inputs {
  at::Tensor labels;     // (B, G) category ids, unconverted
  at::Tensor inst_mask;  // (B, G) bool
  at::Tensor points;     // (B, G, P, 2) float32, already padded to P slots
  at::Tensor n_points;   // (B, G) int64
};

struct Queries {
  at::Tensor content, pos_static, ref;  // (B, N_dn * P, D), (B, N_dn * P, D), (B, N_dn * P, 2)
  at::Tensor gt_index, is_negative, reversed, noised_labels;  // (B, N_dn)
  int64_t n_gt = 0;
};

// Largest per-image count of real instances; 0 for an empty batch (B = 0 or G = 0).
int64_t max_real_instances(const at::Tensor& inst_mask);

// The points padded to p slots by repeating each instance's last slot.
at::Tensor pad_slots(const at::Tensor& points, int64_t p);

// Builds the queries for n_gt gt slots and num_groups groups, drawing from the global generator
// of the labels' device in a fixed order (point noise, negative signs, reversal, label flip,
// replacement labels).
Queries build(const Options& opt, const Inputs& in, int64_t n_gt, int64_t num_groups,
              const at::Tensor& label_embed, const at::Tensor& dn_indicator,
              const at::Tensor& pt_content, const at::Tensor& pt_pos);

// (Q, Q) bool mask, true = blocked, over matching queries followed by the denoising groups.
at::Tensor attention_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, const at::Device& device);

}  // namespace tavrel::dn

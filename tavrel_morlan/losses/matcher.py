"""Optimal one-to-one assignment of decoder queries to target polylines.

The cost of pairing a query with a target is its focal class cost for the target's category plus
the mean vertex L1 over all P slots, taken in the better of the target's two vertex orders; the
target's pad slots are held at its last valid vertex, which is where the pad-slot loss pulls the
query's spare slots. The Hungarian algorithm (scipy) then picks the cheapest assignment per image.
"""

import numpy as np
import torch
from scipy.optimize import linear_sum_assignment

from tavrel_morlan.losses.focal import focal_class_cost

# A NaN or infinite cost (a diverging prediction) must not stop the assignment: it is matched as
# the worst possible pair and the criterion's finiteness check reports the loss.
_WORST_COST = 1e8


def reverse_padded_points(points, valid):
    """Each row's valid prefix in reverse vertex order; the pad slots repeat the new last vertex.

    points (…, P, 2), valid (…, P) valid-prefix mask; the same mask stays valid for the result.
    """
    n = valid.bool().sum(-1, keepdim=True)
    slots = torch.arange(points.shape[-2], device=points.device)
    idx = (n - 1 - slots).clamp_min(0)
    return points.gather(-2, idx.unsqueeze(-1).expand(*idx.shape, points.shape[-1]))


def _pad_with_last_vertex(points, valid):
    n = valid.sum(-1, keepdim=True)
    last = points.gather(-2, (n - 1).clamp_min(0).unsqueeze(-1).expand(*n.shape, points.shape[-1]))
    return torch.where(valid.unsqueeze(-1), points, last)


def _label_error(labels, real, num_classes):
    bad = real & ((labels < 1) | (labels > num_classes))
    if not bad.any():
        return None
    b, g = (int(v) for v in bad.nonzero()[0])
    return ValueError(
        f"target label {int(labels[b, g])} (image {b}, slot {g}) is outside 1..{num_classes}")


class PolylineHungarianMatcher:
    """Per image: (query index, target slot index, reversed flag) tensors of the optimal match."""

    def __init__(self, cost_class=2.0, cost_point=5.0, focal_alpha=0.25, focal_gamma=2.0):
        self.cost_class = float(cost_class)
        self.cost_point = float(cost_point)
        self.focal_alpha = float(focal_alpha)
        self.focal_gamma = float(focal_gamma)

    def __repr__(self):
        return (f"PolylineHungarianMatcher(cost_class={self.cost_class}, cost_point={self.cost_point}, "
                f"focal_alpha={self.focal_alpha}, focal_gamma={self.focal_gamma})")

    @torch.no_grad()
    def cost_matrices(self, logits, points, targets):
        """(B, N, G) total cost and (B, N, G) bool "reversed is strictly better"."""
        device = logits.device
        num_classes = logits.shape[-1]
        labels = targets["labels"].to(device).long()
        gt = targets["points"].to(device).float()
        valid = targets["valid"].to(device).bool()
        n_queries = logits.shape[1]
        idx = (labels - 1).clamp(0, max(num_classes - 1, 0))
        cls = focal_class_cost(logits, self.focal_alpha, self.focal_gamma)
        cls = cls.gather(2, idx.unsqueeze(1).expand(-1, n_queries, -1))
        pred = points.float().flatten(2)                                       # (B, N, 2P)

        def mean_l1(target):                                                   # (B, N, G)
            return torch.cdist(pred, target.flatten(2), p=1) / max(target.shape[2], 1)

        fwd = mean_l1(_pad_with_last_vertex(gt, valid))
        rev = mean_l1(reverse_padded_points(gt, valid))
        reverse = rev < fwd
        cost = self.cost_class * cls + self.cost_point * torch.where(reverse, rev, fwd)
        return cost, reverse

    @torch.no_grad()
    def __call__(self, logits, points, targets):
        device = logits.device
        batch = logits.shape[0]
        labels = targets["labels"]
        real = targets["inst_mask"].bool() if "inst_mask" in targets else labels > 0
        empty = torch.zeros(0, dtype=torch.long, device=device)
        if labels.shape[1] == 0 or logits.shape[1] == 0:
            return [(empty, empty, empty.bool()) for _ in range(batch)]
        cost, reverse = self.cost_matrices(logits, points, targets)
        cost = torch.nan_to_num(cost, nan=_WORST_COST, posinf=_WORST_COST, neginf=-_WORST_COST)
        # one transfer for the whole batch; scipy works on host arrays
        cost, reverse = cost.cpu().numpy(), reverse.cpu().numpy()
        labels, real = labels.cpu(), real.cpu()
        error = _label_error(labels, real, logits.shape[-1])
        if error is not None:
            raise error
        result = []
        for b in range(batch):
            slots = np.flatnonzero(real[b].numpy())
            rows, cols = linear_sum_assignment(cost[b][:, slots])
            g = slots[cols]
            result.append((torch.as_tensor(rows, dtype=torch.long, device=device),
                           torch.as_tensor(g, dtype=torch.long, device=device),
                           torch.as_tensor(reverse[b, rows, g], dtype=torch.bool, device=device)))
        return result

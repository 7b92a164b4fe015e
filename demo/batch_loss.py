"""The loss of one training step over the whole batch, however its chips are spread over processes.

The criterion divides each matched term by a count of its own micro-batch (matched instances,
valid vertex slots, supervised segments, pad slots). Summed over micro-batches, such means weigh
a chip by the size of its micro-batch's count, so a step would depend on how the batch was cut.
`CountingCriterion` returns each matched term as a sum instead, beside its count; the step
divides every sum by the count summed over the whole batch, as one criterion call over all of
it would have.
"""

from __future__ import annotations

import torch

from tavrel_morlan.losses import point_losses
from tavrel_morlan.losses.criterion import MorlanCriterion

# Matched terms in the order a layer's block holds them.
_TERMS = ("loss_cls", "loss_points", "loss_dir", "loss_pad")


class CountingCriterion(MorlanCriterion):
    """The package criterion whose matched terms come back as sums; `counts` maps each of their
    keys to its count (unclamped) for the last call."""

    def forward(self, outputs, targets):
        self._layer_counts = []
        losses = super().forward(outputs, targets)
        # Final layer first, then the auxiliary layers in order: the order forward keys them.
        keys = [k for k in losses if k.startswith(_TERMS) and not k.startswith("loss_dn")]
        flat = [c for layer in self._layer_counts for c in layer]
        if len(flat) != len(keys):
            raise RuntimeError(f"counted {len(flat)} matched terms for {len(keys)} loss keys")
        self.counts = dict(zip(keys, flat))
        return losses

    def _matched_losses(self, logits, points, targets, k=1):
        # Left at zero when no query is matched: the criterion then skips the point terms.
        self._matched_rows, self._point_counts = 0, (0, 0, 0)
        terms = super()._matched_losses(logits, points, targets, k)
        counts = (self._matched_rows,) + self._point_counts
        self._layer_counts.append(counts)
        return {key: value * max(count, 1) for (key, value), count in zip(terms.items(), counts)}

    def _point_terms(self, pred, gt, valid):
        valid = valid.bool()
        self._matched_rows = int(pred.shape[0])
        self._point_counts = (int(valid.sum()), int(point_losses.segment_mask(gt, valid).sum()),
                              int((~valid).sum()))
        return super()._point_terms(pred, gt, valid)


def step_loss(criterion, parts, totals: dict, n_parts: int) -> torch.Tensor:
    """The weighted loss of this process's share of a step.

    `parts` holds (losses, counts) of each micro-batch run here; `totals` the counts summed over
    every micro-batch of the step; `n_parts` their number. Counted terms are divided by their
    batch-wide count, the others (heatmap, denoising: means already) averaged over micro-batches.
    """
    total = None
    for losses, counts in parts:
        for key, value in losses.items():
            if key == "loss_total":
                continue
            scale = 1.0 / max(totals[key], 1) if key in counts else 1.0 / n_parts
            term = criterion.weight_for(key) * scale * value
            total = term if total is None else total + term
    return total

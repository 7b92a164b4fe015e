"""Sigmoid focal loss: binary cross-entropy per class channel, down-weighting easy entries."""

import torch
import torch.nn.functional as F

_REDUCTIONS = ("none", "mean", "sum")


def sigmoid_focal_loss(logits, targets, alpha=0.25, gamma=2.0, reduction="none"):
    """Element-wise focal loss of `logits` against 0/1 (or soft) `targets` of the same shape.

    alpha weights positives (1 - alpha negatives); a negative alpha turns the weighting off.
    reduction: "none" (same shape as logits), "mean" or "sum" (0-dimensional).
    """
    if reduction not in _REDUCTIONS:
        raise ValueError(f"reduction must be one of {list(_REDUCTIONS)!r}, got {reduction!r}")
    targets = targets.to(logits.dtype)
    prob = logits.sigmoid()
    ce = F.binary_cross_entropy_with_logits(logits, targets, reduction="none")
    p_t = prob * targets + (1.0 - prob) * (1.0 - targets)
    loss = ce * (1.0 - p_t) ** gamma
    if alpha >= 0:
        loss = (alpha * targets + (1.0 - alpha) * (1.0 - targets)) * loss
    if reduction == "sum":
        return loss.sum()
    if reduction == "mean":
        return loss.mean()
    return loss


def focal_class_cost(logits, alpha=0.25, gamma=2.0, eps=1e-8):
    """(…, K) cost of declaring each class present: focal positive minus focal negative term.

    Lower is better; used by the matcher, never differentiated.
    """
    prob = logits.float().sigmoid()
    pos = (1.0 - prob) ** gamma * -(prob + eps).log()
    neg = prob ** gamma * -(1.0 - prob + eps).log()
    if alpha >= 0:
        pos = alpha * pos
        neg = (1.0 - alpha) * neg
    return pos - neg

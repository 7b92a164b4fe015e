"""Vertex losses of matched polylines, in the target's chosen orientation.

All take pred and gt of shape (M, P, 2) and the targets' (M, P) valid-prefix mask; the totals
are sums, which the criterion divides by the counts of valid slots, supervised segments and pad
slots.
"""

import torch

# Shorter target segments (in canvas fractions) have no usable direction.
_MIN_SEGMENT = 1e-6
_REDUCTIONS = ("none", "sum")


def _vertex_l1(pred, gt):
    return (pred - gt).abs().sum(-1)


def masked_point_l1(pred, gt, valid, reduction="sum"):
    """L1 over the valid vertices: the total ("sum") or one value per instance ("none")."""
    if reduction not in _REDUCTIONS:
        raise ValueError(f"reduction must be one of {list(_REDUCTIONS)!r}, got {reduction!r}")
    err = torch.where(valid.bool(), _vertex_l1(pred, gt), pred.new_zeros(()))
    return err.sum(-1) if reduction == "none" else err.sum()


def segment_mask(gt, valid):
    """(M, P - 1) bool: segment j -> j + 1 lies in the valid prefix and has a direction."""
    valid = valid.bool()
    both = valid[..., 1:] & valid[..., :-1]
    length_sq = (gt[..., 1:, :] - gt[..., :-1, :]).pow(2).sum(-1)
    return both & (length_sq > _MIN_SEGMENT * _MIN_SEGMENT)


def edge_direction_loss(pred, gt, valid):
    """Total of 1 - cos(predicted edge, target edge) over the supervised segments."""
    seg = segment_mask(gt, valid)
    dp = pred[..., 1:, :] - pred[..., :-1, :]
    dg = gt[..., 1:, :] - gt[..., :-1, :]
    dot = (dp * dg).sum(-1)
    # clamp before rsqrt: a collapsed predicted edge gets cos 0 and a finite (zero) gradient
    norms = (dp.pow(2).sum(-1) * dg.pow(2).sum(-1)).clamp_min(1e-12).rsqrt()
    cos = dot * norms
    return torch.where(seg, 1.0 - cos, pred.new_zeros(())).sum()


def _last_valid_vertex(gt, valid):
    n = valid.bool().sum(-1, keepdim=True)
    idx = (n - 1).clamp_min(0)
    return gt.gather(-2, idx.unsqueeze(-1).expand(*idx.shape, gt.shape[-1]))


def pad_slot_loss(pred, gt, valid):
    """Total L1 of the pad slots against the row's last valid vertex, where padding collapses."""
    pad = ~valid.bool()
    anchor = _last_valid_vertex(gt, valid)
    err = _vertex_l1(pred, anchor)
    return torch.where(pad, err, pred.new_zeros(())).sum()

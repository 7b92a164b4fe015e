"""Padded target batches (the trainer's side of the data pipeline) from lists of lines."""

from __future__ import annotations

import cv2
import numpy as np
import torch

from tavrel_morlan import geometry


def heatmap_target(lines, num_classes: int, height: int, width: int, sigma: float) -> np.ndarray:
    """(K, H/4, W/4) soft line masks: each class's lines drawn at quarter scale, then blurred."""
    h4, w4 = height // 4, width // 4
    out = np.zeros((num_classes, h4, w4), dtype=np.float32)
    for cid, pts in lines:
        q = np.round(np.asarray(pts) / 4.0).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(out[cid - 1], [q], False, 1.0, 1)
    for k in range(num_classes):
        if out[k].any():
            out[k] = cv2.GaussianBlur(out[k], (0, 0), sigma / 4.0 if sigma > 4 else 1.0)
            out[k] /= out[k].max()
    return out


def target_batch(batch_lines, labelspace, height: int, width: int, heatmap_sigma: float = 2.0, with_heatmap=True):
    """A TargetBatch dict for images of one (height, width): points as fractions of the canvas."""
    B = len(batch_lines)
    G = max([1] + [len(lines) for lines in batch_lines])
    P, K = labelspace.p_max, labelspace.num_classes
    labels = torch.zeros(B, G, dtype=torch.long)
    inst_mask = torch.zeros(B, G, dtype=torch.bool)
    points = torch.zeros(B, G, P, 2)
    n_points = torch.ones(B, G, dtype=torch.long)
    valid = torch.zeros(B, G, P, dtype=torch.bool)
    scale = np.array([width, height], dtype=np.float64)
    for b, lines in enumerate(batch_lines):
        for g, (cid, pts) in enumerate(lines):
            n = labelspace.spec(cid).n_points
            xy = geometry.resample_dense(pts, n) / scale
            filled = np.concatenate([xy, np.repeat(xy[-1:], P - n, axis=0)])
            labels[b, g] = cid
            inst_mask[b, g] = True
            points[b, g] = torch.from_numpy(filled.astype(np.float32))
            n_points[b, g] = n
            valid[b, g, :n] = True
    targets = {"labels": labels, "inst_mask": inst_mask, "points": points, "n_points": n_points, "valid": valid}
    if with_heatmap:
        hm = [heatmap_target(lines, K, height, width, heatmap_sigma) for lines in batch_lines]
        targets["heatmap"] = torch.from_numpy(np.stack(hm))
    return targets

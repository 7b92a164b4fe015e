"""Model outputs to per-image prediction records in pixels."""

from __future__ import annotations

from typing import List, Optional, Sequence

import numpy as np
import torch

from tavrel_morlan import geometry

NMS_SAMPLES = 16


def _chamfer(a: np.ndarray, b: np.ndarray) -> float:
    """Symmetric mean nearest-sample distance of two resampled polylines."""
    d = np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))
    return 0.5 * (d.min(1).mean() + d.min(0).mean())


def _chamfer_nms(records: List[dict], dist_px: float) -> List[dict]:
    """Greedy in score order: a record within `dist_px` (Chamfer) of a kept one of its class goes."""
    if dist_px <= 0 or len(records) < 2:
        return records
    kept, samples = [], []
    for r in records:
        s = geometry.resample_dense(r["points"], NMS_SAMPLES) if len(r["points"]) else r["points"]
        if len(s) and any(k["category_id"] == r["category_id"] and _chamfer(s, ks) < dist_px
                          for k, ks in zip(kept, samples) if len(ks)):
            continue
        kept.append(r)
        samples.append(s)
    return kept


def _to_pixels(pts: np.ndarray, size_wh, M: Optional[np.ndarray]) -> np.ndarray:
    out = pts.astype(np.float64) * np.asarray(size_wh, dtype=np.float64)
    if M is not None:
        M = np.asarray(M, dtype=np.float64)
        out = out @ M[:2, :2].T + M[:2, 2]
    return out


def postprocess(outputs, labelspace, size_wh, to_image_px: Optional[Sequence] = None, score_thresh=0.3,
                max_det=100, nms_chamfer_px=20.0, straighten_2pt=True) -> List[List[dict]]:
    """One list of {"points", "category_id", "score"} per batch image, best score first.

    Scores are the sigmoid of the logits, each instance taking its best class; instances below
    `score_thresh` go, at most `max_det` remain, and each keeps its class's `n_points` vertex
    slots, scaled from canvas fractions to `size_wh` pixels and mapped through the image's
    entry of `to_image_px` (an affine canvas -> image) when given.
    """
    logits = outputs["pred_logits"].detach().float()
    points = outputs["pred_points"].detach().float()
    if logits.ndim != 3 or points.ndim != 4 or points.shape[:2] != logits.shape[:2]:
        raise ValueError(f"pred_logits (B, N, K) and pred_points (B, N, P, 2) disagree: "
                         f"{tuple(logits.shape)} and {tuple(points.shape)}")
    if to_image_px is not None and len(to_image_px) != logits.shape[0]:
        raise ValueError(f"to_image_px holds {len(to_image_px)} mappings for a batch of {logits.shape[0]}")
    score_thresh, max_det, nms = float(score_thresh), int(max_det), float(nms_chamfer_px)
    best, cls = logits.sigmoid().max(dim=-1)
    best, cls, points = best.cpu().numpy(), cls.cpu().numpy(), points.cpu().numpy()
    n_points = {}
    results = []
    for b in range(best.shape[0]):
        keep = np.flatnonzero(best[b] >= score_thresh)
        keep = keep[np.argsort(-best[b][keep], kind="stable")][: max(max_det, 0)]
        M = None if to_image_px is None else to_image_px[b]
        records = []
        for q in keep:
            cid = int(cls[b, q]) + 1
            if cid not in n_points:
                n_points[cid] = int(labelspace.spec(cid).n_points)
            pts = _to_pixels(points[b, q, : n_points[cid]], size_wh, M)
            if straighten_2pt and n_points[cid] == 2 and len(pts) > 2:
                pts = geometry.straighten(pts)
            records.append({"points": pts, "category_id": cid, "score": float(best[b, q])})
        results.append(_chamfer_nms(records, nms))
    return results

"""Scores the raster predictions and draws them over the raster."""

from __future__ import annotations

import json
import math
import os

import cv2
import numpy as np

from demo.synthetic import CATEGORIES
from tavrel_morlan.data.transforms import LineInst
from tavrel_morlan.evaluation.polyeval import PolyevalEvaluator
from tavrel_morlan.evaluation.rastereval import PixelPRF
from tavrel_morlan.infer.tilerun import preds_to_lines

SUMMARY_KEYS = ("mAP", "mAP@5", "mAP@10", "mAP@20", "pixel/precision", "pixel/recall", "pixel/f1")


def score(labelspace, preds, gt_lines, size_wh):
    """One metric dictionary: Chamfer AP metrics and buffered pixel metrics of the scene."""
    pred_lines = preds_to_lines(preds)
    gts = [LineInst(np.asarray(pts), int(cid)) for cid, pts in gt_lines]
    evaluator = PolyevalEvaluator(labelspace)
    evaluator.add_image(0, pred_lines, gts)
    metrics = dict(evaluator.summarize())
    pixel = PixelPRF(tol_px=5.0, class_names={c["id"]: c["name"] for c in CATEGORIES})
    pixel.add(pred_lines, gts, size_wh)
    metrics.update(pixel.summarize())
    return metrics


def metrics_table(metrics) -> str:
    rows = [(k, metrics[k]) for k in SUMMARY_KEYS if k in metrics]
    width = max(len(k) for k, _ in rows)
    lines = [f"{'metric':<{width}}  value", f"{'-' * width}  -----"]
    for k, v in rows:
        lines.append(f"{k:<{width}}  {'nan' if math.isnan(v) else f'{v:.3f}'}")
    return "\n".join(lines)


def save_metrics(metrics, path: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump(metrics, f, indent=2)


def overlay(img: np.ndarray, gt_lines, preds, path: str) -> None:
    """Ground truth in green (thick), predictions in magenta (thin) with their scores."""
    canvas = cv2.cvtColor(img, cv2.COLOR_RGB2BGR)
    for _, pts in gt_lines:
        cv2.polylines(canvas, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, (60, 220, 60), 5)
    for p in preds:
        pts = np.round(np.asarray(p["points"])).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(canvas, [pts], False, (255, 0, 255), 2)
        x, y = pts[0, 0]
        cv2.putText(canvas, f"{p['score']:.2f}", (int(x), int(y)), cv2.FONT_HERSHEY_SIMPLEX, 0.4, (255, 0, 255), 1)
    tmp = path + ".part.png"
    cv2.imwrite(tmp, canvas)
    os.replace(tmp, path)

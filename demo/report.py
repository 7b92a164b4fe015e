"""Scores the raster predictions: the metric dictionary and its table."""

from __future__ import annotations

import math

import numpy as np

from demo.files import save_json
from demo.synthetic import CATEGORIES
from tavrel_morlan import geometry
from tavrel_morlan.data.tiling import make_grid
from tavrel_morlan.data.transforms import LineInst
from tavrel_morlan.evaluation.polyeval import PolyevalEvaluator
from tavrel_morlan.evaluation.rastereval import PixelPRF
from tavrel_morlan.infer.tilerun import preds_to_lines

SUMMARY_KEYS = ("mAP", "mAP@5", "mAP@10", "mAP@20", "pixel/precision", "pixel/recall", "pixel/f1", "bridging")
# What the demo's detector should reach on the held-out scene: at least these figures, and at
# most the ones listed under AT_MOST.
TARGETS = {"mAP": 0.75, "mAP@20": 0.85, "pixel/f1": 0.8}
AT_MOST = {"bridging": 2}
# A predicted line bridges two true lines when it runs this far (pixels) within NEAR_PX of each.
BRIDGE_RUN_PX, NEAR_PX = 15.0, 6.0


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
    metrics["bridging"] = float(bridging_lines(preds, gt_lines))
    return metrics


def bridging_lines(preds, gt_lines, run: float = BRIDGE_RUN_PX, near: float = NEAR_PX) -> int:
    """How many predicted lines run `run` px or more within `near` px of each of two different
    true lines: a stitch or a trace that joined neighbours."""
    truth = [np.asarray(pts, dtype=np.float64) for _, pts in gt_lines]
    count = 0
    for p in preds:
        pts = np.asarray(p["points"], dtype=np.float64)
        length = geometry.arc_length(pts)
        along = sum(geometry.coverage(pts, t, near) * length >= run for t in truth)
        count += along >= 2
    return count


def lines_across_chips(gt_lines, width: int, height: int, chip: int, overlap: int) -> int:
    """How many true lines no single prediction window holds whole: those only stitching can rebuild."""
    windows = np.array(make_grid(width, height, chip, overlap), dtype=np.float64)
    count = 0
    for _, pts in gt_lines:
        lo, hi = np.asarray(pts).min(0), np.asarray(pts).max(0)
        inside = (windows <= lo).all(1) & (windows + chip - 1 >= hi).all(1)
        count += not inside.any()
    return count


def metrics_table(metrics) -> str:
    rows = [(k, metrics[k]) for k in SUMMARY_KEYS if k in metrics]
    width = max(len(k) for k, _ in rows)
    lines = [f"{'metric':<{width}}  value  target", f"{'-' * width}  -----  ------"]
    for k, v in rows:
        value = "nan" if math.isnan(v) else f"{v:.3f}"
        target = ""
        if k in TARGETS:
            target = f">= {TARGETS[k]:.2f} " + ("met" if v >= TARGETS[k] else "MISSED")
        elif k in AT_MOST:
            value = f"{v:.0f}"
            target = f"<= {AT_MOST[k]} " + ("met" if v <= AT_MOST[k] else "MISSED")
        lines.append(f"{k:<{width}}  {value:>5}  {target}".rstrip())
    return "\n".join(lines)


def save_metrics(metrics, path: str) -> None:
    save_json(metrics, path)

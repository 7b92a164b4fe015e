"""The picture of a result: truth and predictions over the dimmed raster, with a legend below.

Truth is a wide translucent green band, predictions a thin magenta line with round ends. Each
prediction's label (category initial and score) goes beside its line, at the candidate place
that covers the fewest line pixels and no other label.
"""

from __future__ import annotations

import cv2
import numpy as np

from demo.files import replace_atomically
from tavrel_morlan import geometry

TRUTH_BGR = (60, 210, 60)
PRED_BGR = (255, 40, 255)
LABEL_BG_BGR = (30, 30, 30)
FONT = cv2.FONT_HERSHEY_SIMPLEX
FONT_SCALE = 0.42
LEGEND_H = 34
# Label places tried along each prediction (fractions of its length) and beside it (pixels).
_ALONG = (0.5, 0.3, 0.7, 0.15, 0.85)
_BESIDE = (12, 20, 30)


def _int_pts(pts) -> np.ndarray:
    return np.round(np.asarray(pts, dtype=np.float64)).astype(np.int32).reshape(-1, 1, 2)


def _label_candidates(pts: np.ndarray, tw: int, th: int):
    """Top-left corners of label boxes beside the line, best-looking first."""
    length = geometry.arc_length(pts)
    for f in _ALONG:
        p = geometry.point_at_arclength(pts, f * length)
        q = geometry.point_at_arclength(pts, min(length, f * length + 4.0))
        r = geometry.point_at_arclength(pts, max(0.0, f * length - 4.0))
        d = np.asarray(q, dtype=np.float64) - np.asarray(r, dtype=np.float64)
        n = np.array([-d[1], d[0]]) / (np.hypot(*d) or 1.0)
        for dist in _BESIDE:
            for side in (1.0, -1.0):
                c = np.asarray(p, dtype=np.float64) + side * dist * n
                yield int(round(c[0] - tw / 2)), int(round(c[1] - th / 2))


def _place_label(lines_mask, taken, pts, tw, th):
    height, width = lines_mask.shape
    best, best_cost = None, None
    for x, y in _label_candidates(pts, tw, th):
        x, y = min(max(x, 0), width - tw), min(max(y, 0), height - th)
        cost = int(lines_mask[y:y + th, x:x + tw].sum()) + 1000 * int(taken[y:y + th, x:x + tw].any())
        if best_cost is None or cost < best_cost:
            best, best_cost = (x, y), cost
            if cost == 0:
                break
    return best


def _legend(width: int, names) -> np.ndarray:
    strip = np.full((LEGEND_H, width, 3), 245, dtype=np.uint8)
    y = LEGEND_H // 2
    x = 10
    cv2.line(strip, (x, y), (x + 28, y), TRUTH_BGR, 7)
    x += 36
    cv2.putText(strip, "truth", (x, y + 5), FONT, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
    x += 60
    cv2.line(strip, (x, y), (x + 28, y), PRED_BGR, 2, cv2.LINE_AA)
    x += 36
    text = "prediction, labelled category and score: " + ", ".join(f"{n[0].upper()} {n}" for n in names)
    cv2.putText(strip, text, (x, y + 5), FONT, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
    return strip


def draw_overlay(img: np.ndarray, gt_lines, preds, names_by_id: dict) -> np.ndarray:
    """(H + legend, W, 3) BGR picture of `img` (RGB) with truth [(cid, pts)] and prediction records."""
    base = cv2.cvtColor(img, cv2.COLOR_RGB2BGR)
    canvas = (0.55 * base + 0.45 * 40).astype(np.uint8)  # dimmed, so the drawn lines stand out
    truth = canvas.copy()
    for _, pts in gt_lines:
        cv2.polylines(truth, [_int_pts(pts)], False, TRUTH_BGR, 9, cv2.LINE_AA)
    canvas = cv2.addWeighted(truth, 0.55, canvas, 0.45, 0.0)
    lines_mask = np.zeros(canvas.shape[:2], dtype=np.uint8)
    for _, pts in gt_lines:
        cv2.polylines(lines_mask, [_int_pts(pts)], False, 1, 9)
    for p in preds:
        pts = _int_pts(p["points"])
        cv2.polylines(canvas, [pts], False, PRED_BGR, 2, cv2.LINE_AA)
        for end in (pts[0, 0], pts[-1, 0]):
            cv2.circle(canvas, (int(end[0]), int(end[1])), 3, PRED_BGR, -1, cv2.LINE_AA)
        cv2.polylines(lines_mask, [pts], False, 1, 5)
    taken = np.zeros_like(lines_mask)
    for p in preds:
        pts = np.asarray(p["points"], dtype=np.float64)
        if len(pts) < 2:
            continue
        text = f"{names_by_id[p['category_id']][0].upper()} {p['score']:.2f}"
        (tw, th), base_line = cv2.getTextSize(text, FONT, FONT_SCALE, 1)
        bw, bh = tw + 4, th + base_line + 4
        x, y = _place_label(lines_mask, taken, pts, bw, bh)
        taken[y:y + bh, x:x + bw] = 1
        cv2.rectangle(canvas, (x, y), (x + bw - 1, y + bh - 1), LABEL_BG_BGR, -1)
        cv2.putText(canvas, text, (x + 2, y + 2 + th), FONT, FONT_SCALE, PRED_BGR, 1, cv2.LINE_AA)
    return np.concatenate([canvas, _legend(canvas.shape[1], list(names_by_id.values()))], axis=0)


def save_overlay(img: np.ndarray, gt_lines, preds, names_by_id: dict, path: str) -> None:
    picture = draw_overlay(img, gt_lines, preds, names_by_id)

    def write(tmp):
        if not cv2.imwrite(tmp, picture):  # OpenCV reports a failed write by its result only
            raise OSError(f"cannot write {path!r}")

    replace_atomically(path, write)

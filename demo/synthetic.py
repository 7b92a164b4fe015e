"""Synthetic line-like structures on textured backgrounds.

Three categories: straight two-point "fence" lines, and curved "river" and "track" polylines.
Each category has its own colour and width, so a small network can tell them apart.
"""

from __future__ import annotations

import math

import cv2
import numpy as np

CATEGORIES = [
    {"id": 1, "name": "fence", "n_points": 2},
    {"id": 2, "name": "river", "n_points": 8},
    {"id": 3, "name": "track", "n_points": 8},
]
STYLE = {1: ((250, 250, 250), 2), 2: ((40, 90, 230), 4), 3: ((230, 60, 40), 3)}
# Tries at placing a line inside the margin and clear of the others; the last try is clipped
# to the margin and kept.
_PLACEMENT_TRIES = 50


def background(rng: np.random.Generator, height: int, width: int) -> np.ndarray:
    """Smooth, muted earth-toned noise with some grain: a stand-in for terrain texture."""
    coarse = rng.uniform(70, 150, size=(max(2, height // 32), max(2, width // 32), 1)).astype(np.float32)
    grey = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)[..., None]
    tint = np.array([1.0, 0.95, 0.8], dtype=np.float32) * rng.uniform(0.9, 1.1, size=3).astype(np.float32)
    img = grey * tint + rng.normal(0, 6, size=(height, width, 3)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def _curve(rng, start, heading, length, n=24):
    """A smooth polyline: constant-curvature pieces with a slowly varying bend."""
    pts = [np.asarray(start, dtype=np.float64)]
    bend = rng.uniform(-1.2, 1.2) / length
    step = length / (n - 1)
    for _ in range(n - 1):
        heading += bend * step + rng.normal(0, 0.02)
        pts.append(pts[-1] + step * np.array([math.cos(heading), math.sin(heading)]))
    return np.array(pts)


def _samples(pts: np.ndarray, spacing: float = 2.0) -> np.ndarray:
    """Points along the polyline at most `spacing` apart, vertices included."""
    out = [pts[:1]]
    for a, b in zip(pts[:-1], pts[1:]):
        n = max(1, int(np.ceil(np.hypot(*(b - a)) / spacing)))
        out.append(a + (b - a) * (np.arange(1, n + 1) / n)[:, None])
    return np.concatenate(out)


def _clear_of(samples: np.ndarray, taken: np.ndarray, gap: float) -> bool:
    if not len(taken):
        return True
    d2 = ((samples[:, None, :] - taken[None, :, :]) ** 2).sum(-1)
    return bool(d2.min() >= gap * gap)


def random_line(rng: np.random.Generator, cid: int, width: int, height: int, min_len: float, max_len: float,
                taken=None, gap: float = 0.0):
    """One line of category `cid`, redrawn until it lies inside the image's margin and at least
    `gap` pixels from the sample points `taken` of the lines placed before it."""
    margin = 0.04 * min(width, height)
    low, high = np.array([margin, margin]), np.array([width - margin, height - margin])
    taken = np.zeros((0, 2)) if taken is None else taken
    for _ in range(_PLACEMENT_TRIES):
        start = rng.uniform(low, high)
        heading = rng.uniform(0, 2 * math.pi)
        length = rng.uniform(min_len, max_len)
        if cid == 1:
            pts = np.array([start, start + length * np.array([math.cos(heading), math.sin(heading)])])
        else:
            pts = _curve(rng, start, heading, length)
        if (pts >= low).all() and (pts <= high).all() and _clear_of(_samples(pts), taken, gap):
            return pts
    return np.clip(pts, low, high)


def draw(img: np.ndarray, cid: int, pts: np.ndarray) -> None:
    colour, thickness = STYLE[cid]
    cv2.polylines(img, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, colour, thickness, cv2.LINE_AA)


def scene(rng: np.random.Generator, height: int, width: int, n_lines: int, min_len: float, max_len: float,
          gap: float = 0.0):
    """One image and its lines [(category id, (N, 2) points)], each line at least `gap` pixels
    from the others where the space allows. The categories take turns, so every one of them is
    present once there are as many lines as categories."""
    img = background(rng, height, width)
    first = int(rng.integers(len(CATEGORIES)))
    lines, taken = [], np.zeros((0, 2))
    for i in range(n_lines):
        cid = CATEGORIES[(first + i) % len(CATEGORIES)]["id"]
        pts = random_line(rng, cid, width, height, min_len, max_len, taken, gap)
        draw(img, cid, pts)
        lines.append((cid, pts))
        taken = np.concatenate([taken, _samples(pts)])
    return img, lines

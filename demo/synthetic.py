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
# Tries at drawing a line that stays inside the margin before the last one is clipped to it.
_PLACEMENT_TRIES = 20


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


def random_line(rng: np.random.Generator, cid: int, width: int, height: int, min_len: float, max_len: float):
    """One line of category `cid`, redrawn until it lies inside the image's margin (then clipped)."""
    margin = 0.04 * min(width, height)
    low, high = np.array([margin, margin]), np.array([width - margin, height - margin])
    for _ in range(_PLACEMENT_TRIES):
        start = rng.uniform(low, high)
        heading = rng.uniform(0, 2 * math.pi)
        length = rng.uniform(min_len, max_len)
        if cid == 1:
            pts = np.array([start, start + length * np.array([math.cos(heading), math.sin(heading)])])
        else:
            pts = _curve(rng, start, heading, length)
        if (pts >= low).all() and (pts <= high).all():
            return pts
    return np.clip(pts, low, high)


def draw(img: np.ndarray, cid: int, pts: np.ndarray) -> None:
    colour, thickness = STYLE[cid]
    cv2.polylines(img, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, colour, thickness, cv2.LINE_AA)


def scene(rng: np.random.Generator, height: int, width: int, n_lines: int, min_len: float, max_len: float):
    """One image and its lines [(category id, (N, 2) points)]; the categories take turns, so
    every one of them is present once there are as many lines as categories."""
    img = background(rng, height, width)
    first = int(rng.integers(len(CATEGORIES)))
    lines = []
    for i in range(n_lines):
        cid = CATEGORIES[(first + i) % len(CATEGORIES)]["id"]
        pts = random_line(rng, cid, width, height, min_len, max_len)
        draw(img, cid, pts)
        lines.append((cid, pts))
    return img, lines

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
    margin = 0.08 * min(width, height)
    start = rng.uniform([margin, margin], [width - margin, height - margin])
    heading = rng.uniform(0, 2 * math.pi)
    length = rng.uniform(min_len, max_len)
    if cid == 1:
        end = start + length * np.array([math.cos(heading), math.sin(heading)])
        pts = np.array([start, end])
    else:
        pts = _curve(rng, start, heading, length)
    pts[:, 0] = np.clip(pts[:, 0], 1, width - 2)
    pts[:, 1] = np.clip(pts[:, 1], 1, height - 2)
    return pts


def draw(img: np.ndarray, cid: int, pts: np.ndarray) -> None:
    colour, thickness = STYLE[cid]
    cv2.polylines(img, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, colour, thickness, cv2.LINE_AA)


def scene(rng: np.random.Generator, height: int, width: int, n_lines: int, min_len: float, max_len: float):
    """One image and its lines [(category id, (N, 2) points)]."""
    img = background(rng, height, width)
    lines = []
    for _ in range(n_lines):
        cid = int(rng.integers(1, len(CATEGORIES) + 1))
        pts = random_line(rng, cid, width, height, min_len, max_len)
        draw(img, cid, pts)
        lines.append((cid, pts))
    return img, lines

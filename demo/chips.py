"""Training chips cut from whole scenes, as tiled prediction sees them: lines cut at the chip's
borders, pieces too short to trace dropped, and a random flip or quarter turn."""

from __future__ import annotations

import numpy as np

from tavrel_morlan import geometry

# A piece of line shorter than this (pixels) inside a chip is no target: too short to trace.
MIN_PIECE_PX = 8.0


def _clip_segment(p, q, lo, hi):
    """The part of segment p-q inside the box [lo, hi] as (t0, t1) along it, or None."""
    t0, t1 = 0.0, 1.0
    d = q - p
    for axis in range(2):
        for bound, sign in ((lo[axis], -1.0), (hi[axis], 1.0)):
            denom = sign * d[axis]
            num = sign * (bound - p[axis])
            if denom == 0.0:
                if num < 0.0:
                    return None
                continue
            t = num / denom
            if denom > 0.0:
                t1 = min(t1, t)
            else:
                t0 = max(t0, t)
    return (t0, t1) if t0 < t1 else None


def clip_polyline(points, lo, hi) -> list:
    """The pieces of an open polyline inside the box [lo, hi], each an (N, 2) array, in order."""
    pts = np.asarray(points, dtype=np.float64)
    lo, hi = np.asarray(lo, dtype=np.float64), np.asarray(hi, dtype=np.float64)
    pieces, current = [], []
    for p, q in zip(pts[:-1], pts[1:]):
        span = _clip_segment(p, q, lo, hi)
        if span is None:
            if current:
                pieces.append(np.array(current))
                current = []
            continue
        a, b = p + span[0] * (q - p), p + span[1] * (q - p)
        if not current:
            current = [a]
        current.append(b)
        if span[1] < 1.0:  # leaves the box: this piece ends here
            pieces.append(np.array(current))
            current = []
    if current:
        pieces.append(np.array(current))
    return pieces


def chip_lines(lines, x0: int, y0: int, size: int, min_len: float = MIN_PIECE_PX) -> list:
    """[(category id, points)] of the lines' pieces inside the size x size chip at (x0, y0), in chip pixels."""
    offset = np.array([x0, y0], dtype=np.float64)
    # Cut one pixel past the chip's outermost pixel centres, on both sides alike (a flip maps
    # -1 to size): as fractions of the chip the cut ends then lie on or just past the frame's
    # edge, which the model learns to reach by saturating, where tiled prediction looks for the
    # ends of a line that leaves the chip. Cut at the last pixel centre instead, they end
    # short, and short ends do not stitch.
    lo, hi = np.full(2, -1.0), np.full(2, float(size))
    out = []
    for cid, pts in lines:
        pts = np.asarray(pts, dtype=np.float64) - offset
        if (pts.max(0) < lo).any() or (pts.min(0) > hi).any():
            continue
        for piece in clip_polyline(pts, lo, hi):
            if len(piece) >= 2 and geometry.arc_length(piece) >= min_len:
                out.append((cid, piece))
    return out


def d4_transform(image: np.ndarray, lines, k: int, flip: bool):
    """The square image and its lines turned k quarter turns, then mirrored left-right if `flip`."""
    size = image.shape[0]
    last = size - 1.0
    out = np.rot90(image, k)  # counter-clockwise, as the points below
    moved = []
    for cid, pts in lines:
        x, y = pts[:, 0], pts[:, 1]
        for _ in range(k % 4):
            x, y = y, last - x
        if flip:
            x = last - x
        moved.append((cid, np.stack([x, y], axis=1)))
    if flip:
        out = out[:, ::-1]
    return np.ascontiguousarray(out), moved


def _origin_near(rng, point, size: int, limit: int) -> int:
    """A chip origin along one axis, 0..limit, whose chip holds `point`'s coordinate."""
    lo, hi = max(0, int(np.ceil(point)) - size + 1), min(limit, int(point))
    return int(rng.integers(lo, hi + 1)) if lo <= hi else int(rng.integers(0, limit + 1))


def random_chip(rng: np.random.Generator, scenes, size: int, max_lines: int, on_line: float = 0.0):
    """One (size, size, 3) chip of a random scene, with its line pieces (at most `max_lines`, the
    longest kept) after a random flip or quarter turn.

    With probability `on_line` the chip holds a random point of a random line of the scene, else
    it lies anywhere: most steps then supervise lines, and some show empty ground.
    """
    image, lines = scenes[int(rng.integers(len(scenes)))]
    h, w = image.shape[:2]
    if lines and rng.random() < on_line:
        pts = np.asarray(lines[int(rng.integers(len(lines)))][1], dtype=np.float64)
        p = geometry.point_at_arclength(pts, rng.uniform(0.0, geometry.arc_length(pts)))
        x0, y0 = _origin_near(rng, p[0], size, w - size), _origin_near(rng, p[1], size, h - size)
    else:
        x0 = int(rng.integers(0, w - size + 1))
        y0 = int(rng.integers(0, h - size + 1))
    chip = image[y0:y0 + size, x0:x0 + size]
    pieces = chip_lines(lines, x0, y0, size)
    if len(pieces) > max_lines:
        pieces = sorted(pieces, key=lambda cl: -geometry.arc_length(cl[1]))[:max_lines]
    return d4_transform(chip, pieces, int(rng.integers(4)), bool(rng.integers(2)))

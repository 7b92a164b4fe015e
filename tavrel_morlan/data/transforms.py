"""Samples, line records and the letterbox that fits an image into the network input."""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any, List, Optional, Tuple

import numpy as np


@dataclass
class LineInst:
    """One polyline: (N, 2) points x, y in pixels, its category, score and cut-end flags."""

    points: Any
    category_id: int
    score: float = 1.0
    cut_ends: Tuple[bool, bool] = (False, False)


@dataclass
class Sample:
    """An image (H, W, 3) uint8 RGB with its lines.

    `width` and `height` default to the image's size. `M_src` is the 3x3 affine that maps this
    sample's pixels back to the pixels of the source image (None: it is the source image).
    """

    image: np.ndarray
    lines: List[LineInst] = field(default_factory=list)
    width: int = 0
    height: int = 0
    M_src: Optional[np.ndarray] = None
    meta: dict = field(default_factory=dict)

    def __post_init__(self):
        shape = np.shape(self.image)
        if len(shape) < 2:
            raise ValueError(f"image must have at least 2 dimensions, got shape {tuple(shape)}")
        if not self.width:
            self.width = int(shape[1])
        if not self.height:
            self.height = int(shape[0])


def _apply_affine(M: np.ndarray, points) -> np.ndarray:
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    return pts @ M[:2, :2].T + M[:2, 2]


# The resize takes sides as 32-bit integers.
_MAX_SIDE = 2**31 - 1


class Letterbox:
    """Scales an image to fit (height, width) with its aspect ratio kept, centred on a canvas of
    `pad_value`. Lines move with the image; the result's `M_src` maps canvas pixels back."""

    def __init__(self, size_hw, pad_value=114):
        h, w = (int(v) for v in size_hw)
        if h <= 0 or w <= 0:
            raise ValueError(f"letterbox size must be positive (height, width), got {tuple(size_hw)!r}")
        if h > _MAX_SIDE or w > _MAX_SIDE:
            raise ValueError(f"letterbox size must be at most {_MAX_SIDE} pixels a side (height, width), "
                             f"got {(h, w)!r}")
        pad_value = int(pad_value)
        if not 0 <= pad_value <= 255:
            raise ValueError(f"pad_value must be 0..255, got {pad_value}")
        self.size_hw = (h, w)
        self.pad_value = pad_value

    def __call__(self, sample: Sample, rng=None) -> Sample:
        # `rng` is the augmentation generator of random transforms; the letterbox draws nothing.
        import cv2

        image = np.asarray(sample.image)
        h0, w0 = image.shape[:2]
        if h0 == 0 or w0 == 0:
            raise ValueError(f"image has no pixels: shape {image.shape}")
        H, W = self.size_hw
        scale = min(W / w0, H / h0)
        nw, nh = max(1, round(w0 * scale)), max(1, round(h0 * scale))
        dx, dy = (W - nw) // 2, (H - nh) // 2
        # The canvas first: a size that memory cannot hold fails with the array library's
        # MemoryError, before the resize starts on it.
        canvas = np.full((H, W) + image.shape[2:3], self.pad_value, dtype=np.uint8)
        resized = cv2.resize(image, (nw, nh), interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
        if resized.ndim == 2:
            resized = resized[:, :, None]
        if canvas.ndim == 2:
            canvas = canvas[:, :, None]
        canvas[dy : dy + nh, dx : dx + nw] = resized
        # Forward map source -> canvas with the exact per-axis scales of the resize.
        sx, sy = nw / w0, nh / h0
        M = np.array([[sx, 0.0, dx], [0.0, sy, dy], [0.0, 0.0, 1.0]])
        M_src = np.linalg.inv(M)
        if sample.M_src is not None:
            M_src = np.asarray(sample.M_src, dtype=np.float64) @ M_src
        lines = [replace(l, points=_apply_affine(M, l.points)) for l in sample.lines]
        return Sample(image=canvas, lines=lines, width=W, height=H, M_src=M_src, meta=dict(sample.meta))

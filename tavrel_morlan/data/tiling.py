"""Sliding-window layout over an image: chip origins and padded windows of in-memory images."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np


def _axis_origins(size: int, chip: int, stride: int) -> List[int]:
    """Origins along one axis, evenly spread from 0 to size - chip, at most `stride` apart.

    Spreading them evenly keeps every overlap close to the one asked for; stepping by `stride`
    and pinning the last chip to the edge would instead leave one chip that overlaps its
    neighbour almost wholly, whose predictions then duplicate the neighbour's.
    """
    if size <= chip:
        return [0]
    n = -(-(size - chip) // stride) + 1
    return [round(i * (size - chip) / (n - 1)) for i in range(n)]


def make_grid(width, height, chip, overlap) -> List[Tuple[int, int]]:
    """Row-major chip origins (x0, y0) covering every pixel of a width x height image.

    Neighbouring chips share at least `overlap` pixels (origins evenly spread, so every overlap
    is about the same); the last row and column of chips end exactly at the image's far edge (an
    image smaller than one chip gets one chip at (0, 0)).
    """
    width, height, chip, overlap = int(width), int(height), int(chip), int(overlap)
    if chip <= 0:
        raise ValueError(f"chip must be a positive number of pixels, got {chip}")
    if overlap < 0:
        raise ValueError(f"overlap must not be negative, got {overlap}")
    if overlap >= chip:
        raise ValueError(f"overlap must be smaller than chip, got chip={chip}, overlap={overlap}")
    if width <= 0 or height <= 0:
        raise ValueError(f"image has no pixels: width={width}, height={height}")
    stride = chip - overlap
    xs = _axis_origins(width, chip, stride)
    ys = _axis_origins(height, chip, stride)
    return [(x, y) for y in ys for x in xs]


def window_overlap(x0: int, y0: int, w: int, h: int, width: int, height: int):
    """The part of the window inside the image as (ix0, iy0, ix1, iy1), or None when it is empty."""
    ix0, iy0 = max(x0, 0), max(y0, 0)
    ix1, iy1 = min(x0 + w, width), min(y0 + h, height)
    if ix0 >= ix1 or iy0 >= iy1:
        return None
    return ix0, iy0, ix1, iy1


def check_window(w: int, h: int, pad_value: int, dtype=np.uint8) -> None:
    if w < 0 or h < 0:
        raise ValueError(f"window size must not be negative, got w={w}, h={h}")
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    if info is not None and not info.min <= pad_value <= info.max:
        raise ValueError(f"pad_value {pad_value} does not fit {np.dtype(dtype).name} pixels")


def extract_chip(image, x0, y0, w, h, pad_value=114) -> np.ndarray:
    """The w x h window of `image` whose top-left pixel is (x0, y0), as a new array.

    Pixels outside the image take `pad_value`; the window may start at negative coordinates or
    lie wholly outside the image. The result keeps the image's dtype and channels.
    """
    image = np.asarray(image)
    if image.ndim < 2:
        raise ValueError(f"image must have at least 2 dimensions, got shape {image.shape}")
    x0, y0, w, h, pad_value = int(x0), int(y0), int(w), int(h), int(pad_value)
    check_window(w, h, pad_value, image.dtype)
    out = np.full((h, w) + image.shape[2:], pad_value, dtype=image.dtype)
    inside = window_overlap(x0, y0, w, h, image.shape[1], image.shape[0])
    if inside is not None:
        ix0, iy0, ix1, iy1 = inside
        out[iy0 - y0 : iy1 - y0, ix0 - x0 : ix1 - x0] = image[iy0:iy1, ix0:ix1]
    return out

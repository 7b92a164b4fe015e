"""Sliding-window layout over an image: chip origins and padded windows of in-memory images."""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import Tuple

import numpy as np


def _axis_count(size: int, chip: int, stride: int) -> int:
    """Number of origins along one axis: as few as keep neighbours at most `stride` apart."""
    return 1 if size <= chip else -(-(size - chip) // stride) + 1


def _axis_origin(i: int, count: int, span: int) -> int:
    """Origin i of `count` evenly spread from 0 to `span` (= size - chip).

    Spreading them evenly keeps every overlap close to the one asked for; stepping by `stride`
    and pinning the last chip to the edge would instead leave one chip that overlaps its
    neighbour almost wholly, whose predictions then duplicate the neighbour's.
    """
    if count <= 1:
        return 0
    # round(i * span / (count - 1)) in exact integers, halves to even as round() does: a float
    # quotient loses pixels once the span passes 2**53.
    q, r = divmod(i * span, count - 1)
    twice = 2 * r
    return q + 1 if twice > count - 1 or (twice == count - 1 and q % 2) else q


def _axis_index(origin: int, count: int, span: int):
    """The i whose origin is `origin`, or None. Origins are at least one pixel apart (the
    stride is), so i lies within one of origin * (count - 1) / span."""
    if count <= 1:
        return 0 if origin == 0 else None
    if not 0 <= origin <= span:
        return None
    guess = origin * (count - 1) // span
    for i in (guess - 1, guess, guess + 1):
        if 0 <= i < count and _axis_origin(i, count, span) == origin:
            return i
    return None


def _as_pixel(v):
    """v as an integer when it equals one (1, 1.0, numpy's integers and floats), else None."""
    try:
        return operator.index(v)
    except TypeError:
        pass
    try:
        f = float(v)
    except (TypeError, ValueError, OverflowError):
        return None
    return int(f) if f.is_integer() and f == v else None


class ChipGrid(Sequence):
    """Row-major chip origins (x0, y0) of `make_grid`, each computed when it is asked for.

    A raster may declare billions of pixels a side, so the grid never holds its origins: it is
    the grid's layout and a `range` of positions in it. Slices are grids of the same kind, and a
    grid equals another grid or a list holding the same (x0, y0) tuples.
    """

    __slots__ = ("_layout", "_nx", "_span_x", "_ny", "_span_y", "_positions")

    def __init__(self, layout, nx, span_x, ny, span_y, positions):
        self._layout = layout  # make_grid's arguments, for the repr
        self._nx, self._span_x, self._ny, self._span_y = nx, span_x, ny, span_y
        self._positions = positions

    def __len__(self):
        return len(self._positions)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return ChipGrid(self._layout, self._nx, self._span_x, self._ny, self._span_y, self._positions[index])
        try:
            position = self._positions[operator.index(index)]
        except IndexError:
            raise IndexError("chip grid index out of range") from None
        except TypeError:
            raise TypeError(f"chip grid indices must be integers or slices, not {type(index).__name__}") from None
        return self._origin(position)

    def __iter__(self):
        return map(self._origin, self._positions)

    # Membership, index and count are answered from the layout: a scan of a raster's grid
    # would take hours.
    def _position_of(self, value):
        """The grid position of the origin equal to `value`, or None. Origins are (x0, y0) tuples,
        so only a pair that equals one as a tuple can be found."""
        if not isinstance(value, tuple) or len(value) != 2:
            return None
        x, y = (_as_pixel(v) for v in value)
        if x is None or y is None:
            return None
        col, row = _axis_index(x, self._nx, self._span_x), _axis_index(y, self._ny, self._span_y)
        if col is None or row is None:
            return None
        position = row * self._nx + col
        return position if position in self._positions else None

    def __contains__(self, value):
        return self._position_of(value) is not None

    def count(self, value):
        return int(self._position_of(value) is not None)

    def index(self, value, start=0, stop=None):
        position = self._position_of(value)
        if position is not None:
            i = self._positions.index(position)
            lo, hi, _ = slice(start, stop).indices(len(self))
            if lo <= i < hi:
                return i
        raise ValueError(f"{value!r} is not in the chip grid")

    def __reduce__(self):
        # __slots__ alone pickles only from protocol 2 on.
        return ChipGrid, (self._layout, self._nx, self._span_x, self._ny, self._span_y, self._positions)

    def _origin(self, position: int) -> Tuple[int, int]:
        row, col = divmod(position, self._nx)
        return _axis_origin(col, self._nx, self._span_x), _axis_origin(row, self._ny, self._span_y)

    def __eq__(self, other):
        if isinstance(other, ChipGrid):
            if (self._nx, self._span_x, self._ny, self._span_y) == (other._nx, other._span_x, other._ny, other._span_y):
                return self._positions == other._positions
        elif not isinstance(other, list):
            return NotImplemented
        return len(self) == len(other) and all(a == b for a, b in zip(self, other))

    __hash__ = None  # equal to lists, which have no hash

    def __repr__(self):
        text = "make_grid({}, {}, {}, {})".format(*self._layout)
        p = self._positions
        if p == range(self._nx * self._ny):
            return text
        if not p:
            return text + "[0:0]"
        stop = "" if p.stop < 0 else p.stop  # a reversed walk down to the first origin
        return f"{text}[{p.start}:{stop}" + (f":{p.step}]" if p.step != 1 else "]")


def make_grid(width, height, chip, overlap) -> ChipGrid:
    """Row-major chip origins (x0, y0) covering every pixel of a width x height image.

    Neighbouring chips share at least `overlap` pixels (origins evenly spread, so every overlap
    is about the same); the last row and column of chips end exactly at the image's far edge (an
    image smaller than one chip gets one chip at (0, 0)). The origins are computed on demand, so
    the grid of a raster of any declared size takes no memory to speak of.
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
    nx, ny = _axis_count(width, chip, stride), _axis_count(height, chip, stride)
    return ChipGrid((width, height, chip, overlap), nx, max(width - chip, 0), ny, max(height - chip, 0),
                    range(nx * ny))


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

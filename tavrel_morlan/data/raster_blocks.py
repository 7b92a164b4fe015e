"""A bounded cache of decoded raster blocks, so overlapping windows decode each block once.

Sliding windows overlap and rarely align with a raster's internal tiles: without a cache every
window decodes all the tiles it touches, most of them again for the next window. The cache is
capped in bytes (not in blocks), so memory stays the same whatever the raster's size.
"""

from __future__ import annotations

import threading
from collections import OrderedDict

import numpy as np

CAPACITY_BYTES = 32 << 20
# Blocks larger than this (whole-width strips of a huge raster, say) are not worth keeping.
MAX_BLOCK_PIXELS = 1 << 20

_blocks: "OrderedDict[tuple, np.ndarray]" = OrderedDict()
_bytes = 0
_lock = threading.Lock()


def _get(key):
    with _lock:
        block = _blocks.get(key)
        if block is not None:
            _blocks.move_to_end(key)
        return block


def _put(key, block: np.ndarray) -> None:
    global _bytes
    with _lock:
        if key in _blocks:
            return
        _blocks[key] = block
        _bytes += block.nbytes
        while _bytes > CAPACITY_BYTES and len(_blocks) > 1:
            _, old = _blocks.popitem(last=False)
            _bytes -= old.nbytes


def clear() -> None:
    global _bytes
    with _lock:
        _blocks.clear()
        _bytes = 0


def read(ds, file_key: tuple, bands: list, ix0: int, iy0: int, ix1: int, iy1: int) -> np.ndarray:
    """Raster values (len(bands), iy1 - iy0, ix1 - ix0) of the rectangle, which lies inside the raster."""
    ix0, iy0, ix1, iy1 = int(ix0), int(iy0), int(ix1), int(iy1)
    bw, bh = ds.GetRasterBand(bands[0]).GetBlockSize()
    width, height = ds.RasterXSize, ds.RasterYSize
    tx0, tx1 = ix0 // bw, (ix1 - 1) // bw
    ty0, ty1 = iy0 // bh, (iy1 - 1) // bh
    n_blocks = (tx1 - tx0 + 1) * (ty1 - ty0 + 1)
    from osgeo import gdal

    sample_bytes = gdal.GetDataTypeSize(ds.GetRasterBand(bands[0]).DataType) // 8
    block_bytes = bw * bh * len(bands) * max(sample_bytes, 1)
    # A window whose blocks would crowd out half the budget is read directly instead.
    if bw * bh > MAX_BLOCK_PIXELS or 2 * n_blocks * block_bytes > CAPACITY_BYTES:
        return ds.ReadAsArray(ix0, iy0, ix1 - ix0, iy1 - iy0, band_list=bands).reshape(len(bands), iy1 - iy0, ix1 - ix0)
    keys = {(tx, ty): file_key + (tuple(bands), tx, ty) for ty in range(ty0, ty1 + 1) for tx in range(tx0, tx1 + 1)}
    blocks = {pos: _get(key) for pos, key in keys.items()}
    for run in _missing_runs(blocks, tx0, tx1, ty0, ty1):
        for pos, block in _read_run(ds, bands, bw, bh, width, height, run).items():
            blocks[pos] = block
            _put(keys[pos], block)
    dtype = next(iter(blocks.values())).dtype
    out = np.empty((len(bands), iy1 - iy0, ix1 - ix0), dtype=dtype)
    for (tx, ty), block in blocks.items():
        bx, by = tx * bw, ty * bh
        cx0, cy0 = max(ix0, bx), max(iy0, by)
        cx1, cy1 = min(ix1, bx + block.shape[2]), min(iy1, by + block.shape[1])
        out[:, cy0 - iy0 : cy1 - iy0, cx0 - ix0 : cx1 - ix0] = block[:, cy0 - by : cy1 - by, cx0 - bx : cx1 - bx]
    return out


def _missing_runs(blocks: dict, tx0: int, tx1: int, ty0: int, ty1: int) -> list:
    """The uncached blocks as rectangles (tx0, ty0, tx1, ty1) of blocks, inclusive: all of them
    at once when none of the window's blocks is cached, else each column's vertical runs. A
    request of several blocks is decoded in parallel by a dataset opened with decode threads."""
    if all(block is None for block in blocks.values()):
        return [(tx0, ty0, tx1, ty1)]
    runs = []
    for tx in range(tx0, tx1 + 1):
        start = None
        for ty in range(ty0, ty1 + 2):
            gap = ty > ty1 or blocks[(tx, ty)] is not None
            if not gap and start is None:
                start = ty
            elif gap and start is not None:
                runs.append((tx, start, tx, ty - 1))
                start = None
    return runs


def _read_run(ds, bands: list, bw: int, bh: int, width: int, height: int, run: tuple) -> dict:
    """{(tx, ty): (len(bands), h, w) block} of one rectangle of blocks, read in one request."""
    rx0, ry0, rx1, ry1 = run
    x0, y0 = rx0 * bw, ry0 * bh
    x1, y1 = min((rx1 + 1) * bw, width), min((ry1 + 1) * bh, height)
    data = ds.ReadAsArray(x0, y0, x1 - x0, y1 - y0, band_list=bands).reshape(len(bands), y1 - y0, x1 - x0)
    if (rx0, ry0) == (rx1, ry1):
        return {(rx0, ry0): data}
    # Each block a copy of its own, so that a cached block does not keep the whole request alive.
    return {(tx, ty): data[:, ty * bh - y0 : (ty + 1) * bh - y0, tx * bw - x0 : (tx + 1) * bw - x0].copy()
            for ty in range(ry0, ry1 + 1) for tx in range(rx0, rx1 + 1)}

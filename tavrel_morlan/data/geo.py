"""Georeferenced rasters through GDAL: the header, and windows as padded 8-bit RGB.

Only the requested window's intersection with the raster is read, so a raster of any size is
never decoded whole. The "percentile" stretch is computed once per raster file and band from a
bounded sample of the raster and cached, so every chip of one raster gets the same mapping and
neighbouring chips show no seams. Decoded blocks are shared by overlapping windows through a
cache of fixed size (`raster_blocks`), keyed by the file's path, modification time and size;
the blocks one read needs are decoded on torch's thread count (see `_decode_threads`).
"""

from __future__ import annotations

import contextlib
import functools
import os
import sys
from collections import OrderedDict
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import cv2
import numpy as np

from tavrel_morlan.data import raster_blocks
from tavrel_morlan.data.tiling import check_window, window_overlap

STRETCHES = ("percentile", "minmax", "none")
PERCENTILES = (2.0, 98.0)
# Percentiles come from a grid of SAMPLE_GRID x SAMPLE_GRID windows of SAMPLE_WIN pixels, or the
# whole band when it is no larger than that sample.
SAMPLE_GRID = 12
SAMPLE_WIN = 64
_CACHE_SIZE = 256
_stretch_cache: "OrderedDict[tuple, Tuple[float, float]]" = OrderedDict()


@dataclass(frozen=True)
class GeoRef:
    """A raster's coordinate system (WKT, may be empty) and its GDAL geotransform."""

    crs_wkt: str
    geotransform: Tuple[float, float, float, float, float, float]

    def to_json(self) -> dict:
        return {"crs": self.crs_wkt, "geotransform": [float(v) for v in self.geotransform]}


@contextlib.contextmanager
def _gdal_raising():
    """GDAL errors as Python exceptions for the duration of one call, prior mode restored."""
    from osgeo import gdal

    was_on = gdal.GetUseExceptions()
    if not was_on:
        gdal.UseExceptions()
    try:
        yield gdal
    finally:
        if not was_on:
            gdal.DontUseExceptions()


def _decode_threads(gdal) -> Optional[int]:
    """Threads that decode the blocks of one read: the process's compute thread count (torch's,
    when loaded; reading runs between model calls, never beside them), unless GDAL_NUM_THREADS
    is set, which is the user's own choice. None: one thread."""
    if gdal.GetConfigOption("GDAL_NUM_THREADS") is not None:
        return None
    torch = sys.modules.get("torch")
    n = torch.get_num_threads() if torch is not None else 1
    return n if n > 1 else None


def _open_dataset(gdal, text):
    threads = _decode_threads(gdal)
    if threads is None:
        return gdal.Open(text, gdal.GA_ReadOnly)
    # Read when the dataset opens, and set for this thread only.
    gdal.SetThreadLocalConfigOption("GDAL_NUM_THREADS", str(threads))
    try:
        return gdal.Open(text, gdal.GA_ReadOnly)
    finally:
        gdal.SetThreadLocalConfigOption("GDAL_NUM_THREADS", None)


@contextlib.contextmanager
def _open(path):
    text = os.fspath(path)
    if not os.path.exists(text):
        raise FileNotFoundError(f"cannot read raster {text}: no such file")
    if not os.path.isfile(text):
        # A FIFO would block the driver's open forever, and a folder or device is no raster.
        raise OSError(f"cannot read raster {text}: not a regular file")
    with _gdal_raising() as gdal:
        try:
            ds = _open_dataset(gdal, text)
        except RuntimeError as e:
            raise OSError(f"cannot read raster {text}: {e}") from None
        try:
            yield ds
        except RuntimeError as e:
            raise OSError(f"cannot read raster {text}: {e}") from None
        finally:
            ds = None


def read_raster_georef(path):
    """(georef or None, width, height, band count, data type name) from the raster's header."""
    with _open(path) as ds:
        from osgeo import gdal

        gt = ds.GetGeoTransform(can_return_null=True)
        wkt = ds.GetProjection() or ""
        geo = GeoRef(wkt, tuple(gt)) if (gt is not None or wkt) else None
        if geo is not None and gt is None:
            geo = GeoRef(wkt, (0.0, 1.0, 0.0, 0.0, 0.0, 1.0))
        dtype = gdal.GetDataTypeName(ds.GetRasterBand(1).DataType) if ds.RasterCount else "none"
        return geo, int(ds.RasterXSize), int(ds.RasterYSize), int(ds.RasterCount), dtype


def _valid(values: np.ndarray, nodata) -> np.ndarray:
    values = values.ravel()
    keep = np.isfinite(values) if values.dtype.kind == "f" else np.ones(values.shape, bool)
    if nodata is not None:
        keep &= values != nodata
    return values[keep]


def _sample(ds, path_key, bands) -> np.ndarray:
    """(len(bands), n) raster values: the whole raster when small, else a grid of small windows.

    The windows are spread evenly over the raster whatever its block layout, so the stretch
    depends on the pixels only: striped and tiled copies of one scene are sampled alike. Each
    window still decodes little (at most four tiles, or its rows' strips), and goes through the
    block cache, so on a small raster the chips that follow find the sampled blocks decoded.
    """
    w, h = ds.RasterXSize, ds.RasterYSize
    bands = list(bands)
    if w * h <= (SAMPLE_GRID * SAMPLE_WIN) ** 2:
        return raster_blocks.read(ds, path_key, bands, 0, 0, w, h).reshape(len(bands), -1)
    win_w, win_h = min(SAMPLE_WIN, w), min(SAMPLE_WIN, h)
    steps = max(SAMPLE_GRID - 1, 1)
    xs = [i * (w - win_w) // steps for i in range(SAMPLE_GRID)]
    ys = [i * (h - win_h) // steps for i in range(SAMPLE_GRID)]
    parts = []
    for y in ys:
        for x in xs:
            parts.append(raster_blocks.read(ds, path_key, bands, x, y, x + win_w, y + win_h).reshape(len(bands), -1))
        ds.FlushCache()  # GDAL's own block cache would otherwise hold every sampled block
    return np.concatenate(parts, axis=1)


def _stretch_ranges(path_key, ds, bands, stretch: str) -> dict:
    """{band: (lo, hi)} of the stretch, computed once per raster file and band and cached."""
    missing = [b for b in bands if path_key + (b, stretch) not in _stretch_cache]
    if missing:
        for b, values in zip(missing, _sample(ds, path_key, missing)):
            values = _valid(values, ds.GetRasterBand(b).GetNoDataValue())
            if values.size == 0:
                lo_hi = (0.0, 255.0)
            elif stretch == "percentile":
                lo, hi = np.percentile(values, PERCENTILES)
                lo_hi = (float(lo), float(hi))
            else:
                lo_hi = (float(values.min()), float(values.max()))
            _stretch_cache[path_key + (b, stretch)] = lo_hi
    found = {}
    for b in bands:
        key = path_key + (b, stretch)
        _stretch_cache.move_to_end(key)
        found[b] = _stretch_cache[key]
    while len(_stretch_cache) > _CACHE_SIZE:
        _stretch_cache.popitem(last=False)
    return found


def _to_uint8(values: np.ndarray, lo_hi: Optional[Tuple[float, float]]) -> np.ndarray:
    if lo_hi is None or lo_hi[1] <= lo_hi[0]:
        # No usable range: raw values, clipped to 8 bits.
        return np.clip(values, 0, 255).astype(np.uint8)
    if values.dtype == np.uint8:
        # Every possible value mapped once; the window is then one table lookup.
        return cv2.LUT(values, _lookup_table(values.dtype.str, lo_hi))
    if values.dtype == np.uint16:
        return np.take(_lookup_table(values.dtype.str, lo_hi), values, mode="clip")
    return _stretch(values, lo_hi)


@functools.lru_cache(maxsize=64)
def _lookup_table(dtype: str, lo_hi: Tuple[float, float]) -> np.ndarray:
    table = _stretch(np.arange(np.iinfo(np.dtype(dtype)).max + 1), lo_hi)
    table.flags.writeable = False
    return table


def _stretch(values: np.ndarray, lo_hi: Tuple[float, float]) -> np.ndarray:
    lo, hi = lo_hi
    scaled = (values.astype(np.float64) - lo) * (255.0 / (hi - lo))
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)


def _no_data(values: np.ndarray, nodata) -> Optional[np.ndarray]:
    """Mask of the pixels that hold no value: the band's nodata value and, in float bands, NaN
    (a NaN nodata value never compares equal, so it is found by `isnan`)."""
    mask = np.isnan(values) if values.dtype.kind == "f" else None
    if nodata is not None and not np.isnan(nodata):
        equal = values == nodata
        mask = equal if mask is None else mask | equal
    return mask


def _three_channels(bands: Sequence[int]) -> Tuple[int, ...]:
    """Three band numbers: one band gives grey, two repeat the second, more keep the first three."""
    bands = tuple(int(b) for b in bands)
    if not bands:
        raise ValueError("bands must name at least one raster band")
    return (bands + (bands[-1],) * 3)[:3]


def read_raster_window(path, x0, y0, w, h, bands=(1, 2, 3), stretch="percentile", pad_value=114) -> np.ndarray:
    """The w x h window at (x0, y0) as an (h, w, 3) uint8 RGB array, `pad_value` outside the raster."""
    x0, y0, w, h, pad_value = int(x0), int(y0), int(w), int(h), int(pad_value)
    if stretch not in STRETCHES:
        raise ValueError(f"stretch must be one of {list(STRETCHES)!r}, got {stretch!r}")
    check_window(w, h, pad_value)
    channels = _three_channels(bands)
    out = np.full((h, w, 3), pad_value, dtype=np.uint8)
    with _open(path) as ds:
        for b in channels:
            if not 1 <= b <= ds.RasterCount:
                raise ValueError(f"band {b} out of range 1..{ds.RasterCount} in {os.fspath(path)}")
        inside = window_overlap(x0, y0, w, h, ds.RasterXSize, ds.RasterYSize)
        if inside is None:
            return out
        ix0, iy0, ix1, iy1 = inside
        st = os.stat(os.fspath(path))
        path_key = (os.path.realpath(os.fspath(path)), st.st_mtime_ns, st.st_size)
        unique = list(dict.fromkeys(channels))
        # All bands in one read (a pixel-interleaved tile is decoded once, not per band), through
        # the block cache (a tile shared by overlapping windows is decoded once, not per window).
        data = raster_blocks.read(ds, path_key, unique, ix0, iy0, ix1, iy1)
        ranges = {} if stretch == "none" else _stretch_ranges(path_key, ds, unique, stretch)
        for values, b in zip(data, unique):
            missing = _no_data(values, ds.GetRasterBand(b).GetNoDataValue())
            if missing is not None and values.dtype.kind == "f":
                values = np.where(missing, 0.0, values)  # NaN has no 8-bit value
            pixels = _to_uint8(values, ranges.get(b))
            if missing is not None:
                # Pixels without data look like the outside of the raster.
                pixels[missing] = pad_value
            for c in (c for c, cb in enumerate(channels) if cb == b):
                out[iy0 - y0 : iy1 - y0, ix0 - x0 : ix1 - x0, c] = pixels
    return out

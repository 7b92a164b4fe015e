"""The demo's scenes: GeoTIFF rasters with their lines in MorlanLines documents.

Training scenes and the held-out scene are drawn by one generator at one line density, from
different seeds; training cuts chips from its scenes, prediction tiles the held-out one.
"""

from __future__ import annotations

import os

import numpy as np
from osgeo import gdal, osr

from demo.files import replace_atomically
from demo.synthetic import CATEGORIES, scene
from tavrel_morlan.data.geo import read_raster_georef
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage

gdal.UseExceptions()

# Line lengths as fractions of the chip size: most lines cross a chip border.
MIN_LEN_CHIPS, MAX_LEN_CHIPS = 0.4, 1.2
# True lines per chip area: 42 lines over a 1024 px square for 128 px chips.
LINES_PER_CHIP_AREA = 0.65
# Lines keep this far apart (pixels, a tenth of the chip): none touches or crosses another.
GAP_CHIPS = 0.1


def lines_doc(source: str) -> MorlanDoc:
    return MorlanDoc.new(CATEGORIES, source=source, labelspace="demo")


def add_image_lines(doc: MorlanDoc, file_name: str, width: int, height: int, lines, scores=None,
                    cut_ends=None, geo=None) -> int:
    """Adds the image and its lines; `geo` (a raster's georeference as a dict) is kept with the image."""
    image_id = doc.next_image_id()
    doc.add_image(MorlanImage(image_id, file_name, width, height, geo=geo))
    for i, (cid, pts) in enumerate(lines):
        extra = {}
        if scores is not None:
            extra["score"] = float(scores[i])
        if cut_ends is not None:
            extra["cut_ends"] = tuple(bool(c) for c in cut_ends[i])
        doc.add_annotation(MorlanAnnotation(doc.next_annotation_id(), image_id, int(cid), np.asarray(pts), **extra))
    return image_id


def write_geotiff(path: str, img: np.ndarray, origin=(500000.0, 4500000.0), pixel=0.5) -> None:
    """A tiled, DEFLATE-compressed 3-band GeoTIFF in UTM zone 33N."""
    height, width = img.shape[:2]

    def write(tmp):
        ds = gdal.GetDriverByName("GTiff").Create(tmp, width, height, 3, gdal.GDT_Byte,
                                                  options=["TILED=YES", "COMPRESS=DEFLATE"])
        ds.SetGeoTransform((origin[0], pixel, 0.0, origin[1], 0.0, -pixel))
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(32633)
        ds.SetProjection(srs.ExportToWkt())
        for b in range(3):
            ds.GetRasterBand(b + 1).WriteArray(img[:, :, b])
        ds.FlushCache()
        ds = None

    replace_atomically(path, write)


def scene_lines(size: int, chip: int) -> int:
    """The number of lines a size x size scene holds at the demo's density."""
    return max(len(CATEGORIES), int(round(LINES_PER_CHIP_AREA * (size / chip) ** 2)))


def make_scenes(folder: str, count: int, size: int, chip: int, seed: int, name: str, n_lines=None):
    """Writes `count` scenes folder/{name}_NN.tif and their lines in folder/{name}.json.

    Returns the document's path and [(tif path, lines)] in order.
    """
    rng = np.random.default_rng(seed)
    os.makedirs(folder, exist_ok=True)
    n_lines = scene_lines(size, chip) if n_lines is None else int(n_lines)
    doc = lines_doc(f"synthetic {name} scenes")
    out = []
    for i in range(count):
        img, lines = scene(rng, size, size, n_lines, MIN_LEN_CHIPS * chip, MAX_LEN_CHIPS * chip, GAP_CHIPS * chip)
        file_name = f"{name}_{i:02d}.tif"
        tif = os.path.join(folder, file_name)
        write_geotiff(tif, img, origin=(500000.0 + i * size, 4500000.0))
        add_image_lines(doc, file_name, size, size, lines, geo=read_raster_georef(tif)[0].to_json())
        out.append((tif, lines))
    path = os.path.join(folder, f"{name}.json")
    doc.save(path, indent=2)
    return path, out

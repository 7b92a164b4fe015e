"""The demo's training set (PNG images and a MorlanLines document) and its raster scene."""

from __future__ import annotations

import os

import cv2
import numpy as np
from osgeo import gdal, osr

from demo.synthetic import CATEGORIES, scene
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage

gdal.UseExceptions()


def lines_doc(source: str) -> MorlanDoc:
    return MorlanDoc.new(CATEGORIES, source=source, labelspace="demo")


def add_image_lines(doc: MorlanDoc, file_name: str, width: int, height: int, lines, scores=None,
                    cut_ends=None) -> int:
    image_id = doc.next_image_id()
    doc.add_image(MorlanImage(image_id, file_name, width, height))
    for i, (cid, pts) in enumerate(lines):
        extra = {}
        if scores is not None:
            extra["score"] = float(scores[i])
        if cut_ends is not None:
            extra["cut_ends"] = tuple(bool(c) for c in cut_ends[i])
        doc.add_annotation(MorlanAnnotation(doc.next_annotation_id(), image_id, int(cid), np.asarray(pts), **extra))
    return image_id


def make_training_set(folder: str, n_images: int, size: int, seed: int):
    """Writes folder/images/*.png and folder/annotations.json; returns (images, lines, doc path)."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(folder, "images"), exist_ok=True)
    doc = lines_doc("synthetic training scenes")
    images, all_lines = [], []
    for i in range(n_images):
        img, lines = scene(rng, size, size, int(rng.integers(1, 4)), size * 0.3, size * 0.9)
        name = f"images/train_{i:04d}.png"
        cv2.imwrite(os.path.join(folder, name), cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
        add_image_lines(doc, name, size, size, lines)
        images.append(img)
        all_lines.append(lines)
    path = os.path.join(folder, "annotations.json")
    doc.save(path, indent=2)
    return images, all_lines, path


def write_geotiff(path: str, img: np.ndarray, origin=(500000.0, 4500000.0), pixel=0.5) -> None:
    """A tiled, DEFLATE-compressed 3-band GeoTIFF in UTM zone 33N."""
    height, width = img.shape[:2]
    tmp = path + ".part"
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
    os.replace(tmp, path)


def make_raster_scene(folder: str, size: int, n_lines: int, seed: int):
    """Writes folder/scene.tif and its ground truth folder/ground_truth.json; returns (lines, paths)."""
    rng = np.random.default_rng(seed)
    os.makedirs(folder, exist_ok=True)
    img, lines = scene(rng, size, size, n_lines, size * 0.25, size * 0.8)
    tif = os.path.join(folder, "scene.tif")
    write_geotiff(tif, img)
    doc = lines_doc("synthetic raster scene")
    add_image_lines(doc, "scene.tif", size, size, lines)
    gt_path = os.path.join(folder, "ground_truth.json")
    doc.save(gt_path, indent=2)
    return img, lines, tif, gt_path

"""Tiled prediction over the raster scene, saved as MorlanLines and per-image shapes JSON."""

from __future__ import annotations

import os
import sys

import torch
from tqdm import tqdm

from demo.dataset import add_image_lines, lines_doc
from tavrel_morlan.infer.tilerun import open_source, predict_tiled
from tavrel_morlan.infer.writers.polyjson import write_polyjson

EVAL_CFG = {"score_thresh": 0.5, "max_det": 60}


def predict_raster(model, labelspace, tif_path: str, chip: int, overlap: int, show_progress=True):
    source = open_source(tif_path)
    bar = tqdm(total=None, desc="predicting", unit="chip", file=sys.stderr, disable=not show_progress)

    def progress(done, total):
        bar.total = total
        bar.n = done
        bar.refresh()

    with torch.no_grad():
        preds = predict_tiled(source, model, labelspace, chip, overlap, EVAL_CFG, torch.device("cpu"),
                              batch_size=4, progress=progress)
    bar.close()
    return source, preds


def save_predictions(preds, source, folder: str):
    """Writes folder/predictions.json (MorlanLines) and folder/shapes/scene.json; returns both paths."""
    os.makedirs(folder, exist_ok=True)
    doc = lines_doc("tiled prediction")
    lines = [(p["category_id"], p["points"]) for p in preds]
    add_image_lines(doc, os.path.basename(str(source.path)), source.width, source.height, lines,
                    scores=[p["score"] for p in preds],
                    cut_ends=[p.get("cut_ends", (False, False)) for p in preds])
    path = os.path.join(folder, "predictions.json")
    doc.save(path, indent=2)
    shapes = os.path.join(folder, "shapes")
    write_polyjson(doc, shapes, image_root=os.path.dirname(str(source.path)))
    return path, shapes

"""Tiled prediction over a raster, saved as MorlanLines and per-image shapes JSON."""

from __future__ import annotations

import os
import sys

import torch
from tqdm import tqdm

from demo.checkpoint import open_raster
from demo.dataset import add_image_lines, lines_doc
from demo.threads import cores_available
from tavrel_morlan.infer.tilerun import StitchParams, predict_tiled
from tavrel_morlan.infer.writers.polyjson import write_polyjson

# Fragments below this score are left out before stitching: they join or shadow true lines more
# often than they add one (measured on validation scenes of seeds 0 and 1, never on the held-out
# scene: 0.5 rather than 0.3 halves the bridging lines and loses no AP).
EVAL_CFG = {"score_thresh": 0.5, "max_det": 60}


def stitch_settings() -> dict:
    """The stitcher's own defaults: the model is trained to end a line that leaves the chip at
    the border, where stitching expects it."""
    return dict(vars(StitchParams()))


def predict_raster(model, labelspace, tif_path: str, prep: dict, eval_cfg: dict, stitch: dict, show_progress=True):
    """Predicts over the raster on all of this process's cores (torch's threads; BLAS held to one)."""
    source = open_raster(tif_path, prep)
    bar = tqdm(total=None, desc="predicting", unit="chip", file=sys.stderr, disable=not show_progress)

    def progress(done, total):
        bar.total = total
        bar.n = done
        bar.refresh()

    # predict_tiled itself records no gradients and holds the BLAS to one thread while it runs.
    saved = torch.get_num_threads()
    torch.set_num_threads(cores_available())
    try:
        preds = predict_tiled(source, model, labelspace, prep["chip"], prep["overlap"], eval_cfg, torch.device("cpu"),
                              batch_size=4, stitch_params=StitchParams(**stitch), pad_value=prep["pad_value"],
                              progress=progress)
    finally:
        torch.set_num_threads(saved)
        bar.close()
    return source, preds


def save_predictions(preds, source, folder: str):
    """Writes folder/predictions.json (MorlanLines) and folder/shapes/<scene>.json; returns both paths."""
    os.makedirs(folder, exist_ok=True)
    doc = lines_doc("tiled prediction")
    lines = [(p["category_id"], p["points"]) for p in preds]
    add_image_lines(doc, os.path.basename(str(source.path)), source.width, source.height, lines, geo=source.geo,
                    scores=[p["score"] for p in preds],
                    cut_ends=[p.get("cut_ends", (False, False)) for p in preds])
    path = os.path.join(folder, "predictions.json")
    doc.save(path, indent=2)
    shapes = os.path.join(folder, "shapes")
    write_polyjson(doc, shapes, image_root=os.path.dirname(str(source.path)))
    return path, shapes

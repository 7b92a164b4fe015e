"""The trained model on disk: `model.pt` (the state dict) and `model.json` beside it, which holds
everything else needed to rebuild and reuse it with package calls alone: the model config, the
label space, the preprocessing that turned raster pixels into network input during training,
and the prediction settings (see the README for the few lines that load it back)."""

from __future__ import annotations

import os

import torch

from demo.files import replace_atomically, save_json
from tavrel_morlan.infer.tilerun import RasterSource

WEIGHTS = "model.pt"
SIDECAR = "model.json"


def preprocessing(chip: int, overlap: int) -> dict:
    """How raster pixels become network input, for training chips and prediction windows alike.

    The demo's rasters are 8-bit RGB already, so "none" passes their values through unchanged;
    chips are `chip` pixels square, prediction windows overlap by `overlap`, and pixels outside
    the raster take `pad_value`. `predict_tiled` scales the 8-bit window by 1/255.
    """
    return {"bands": [1, 2, 3], "stretch": "none", "pad_value": 114, "chip": int(chip), "overlap": int(overlap)}


def open_raster(path: str, prep: dict) -> RasterSource:
    """The raster read as `prep` says, window by window."""
    return RasterSource(path, bands=prep["bands"], stretch=prep["stretch"])


def read_whole(path: str, prep: dict):
    """The whole raster through the same reader and settings as prediction's windows, (H, W, 3) uint8."""
    source = open_raster(path, prep)
    return source.window(0, 0, source.width, source.height, prep["pad_value"])


def save(folder: str, model, labelspace, model_cfg: dict, prep: dict, eval_cfg: dict, stitch: dict,
         recipe: dict) -> tuple:
    """Writes folder/model.pt and folder/model.json atomically; returns both paths."""
    weights = os.path.join(folder, WEIGHTS)
    replace_atomically(weights, lambda tmp: torch.save(model.state_dict(), tmp))
    sidecar = os.path.join(folder, SIDECAR)
    save_json({
        "weights": WEIGHTS,
        "categories": [{"id": c.id, "name": c.name, "n_points": c.n_points} for c in labelspace.classes],
        "p_max": labelspace.p_max,
        "model": model_cfg,
        "preprocessing": prep,
        "eval": eval_cfg,
        "stitch": stitch,
        "training": recipe,
    }, sidecar)
    return weights, sidecar

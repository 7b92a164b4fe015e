import json
import os

import cv2
import numpy as np
import pytest
import torch

from demo.run import main
from tavrel_morlan.data.morlan_lines import MorlanDoc
from tavrel_morlan.infer.tilerun import RasterSource, StitchParams, open_source, predict_tiled
from tavrel_morlan.labelspace import LabelSpace
from tavrel_morlan.models.morlan_model import MorlanModel

RASTER = 160
ARGS = ["--steps", "2", "--train-scenes", "2", "--scene-size", "96", "--chip", "64", "--overlap", "16",
        "--batch-size", "2", "--raster-size", str(RASTER), "--raster-lines", "4", "--workers", "1", "--quiet"]


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    args = ["--out", str(out)] + ARGS
    metrics = main(args)
    return out, metrics, args


def test_every_output_exists_and_loads_back(demo_run):
    out, metrics, _ = demo_run
    train = MorlanDoc.load(out / "train" / "train.json")
    assert len(train.images) == 2 and len(train.annotations) >= 6
    assert all((out / "train" / im.file_name).is_file() for im in train.images)
    truth = MorlanDoc.load(out / "raster" / "scene.json")
    assert len(truth.annotations) == 4
    assert {a.category_id for a in truth.annotations} == {1, 2, 3}
    source = open_source(str(out / "raster" / "scene_00.tif"))
    assert (source.width, source.height) == (RASTER, RASTER) and source.geo is not None
    preds = MorlanDoc.load(out / "predictions" / "predictions.json")
    assert [im.file_name for im in preds.images] == ["scene_00.tif"]
    # Both documents of the scene keep the raster's georeference.
    assert truth.images[0].geo == preds.images[0].geo == source.geo
    assert preds.images[0].geo["geotransform"] == [500000.0, 0.5, 0.0, 4500000.0, 0.0, -0.5]
    assert all(a.score is not None for a in preds.annotations)
    with open(out / "predictions" / "shapes" / "scene_00.json", encoding="utf-8") as f:
        shapes = json.load(f)
    assert shapes["imageWidth"] == RASTER and len(shapes["shapes"]) == len(preds.annotations)
    picture = cv2.imread(str(out / "overlay.png"))
    assert picture.shape[1] == RASTER and picture.shape[0] > RASTER  # the legend lies below the raster
    with open(out / "metrics.json", encoding="utf-8") as f:
        assert json.load(f).keys() == metrics.keys()


def test_model_rebuilt_from_its_side_file_predicts_as_the_demo_did(demo_run):
    out, _, _ = demo_run
    with open(out / "model.json", encoding="utf-8") as f:
        saved = json.load(f)
    assert {"weights", "categories", "p_max", "model", "preprocessing", "eval", "stitch", "training"} <= saved.keys()
    prep = saved["preprocessing"]
    assert prep["stretch"] == "none" and (prep["chip"], prep["overlap"]) == (64, 16)
    labelspace = LabelSpace(saved["categories"], saved["p_max"])
    model = MorlanModel(labelspace, saved["model"])
    model.load_state_dict(torch.load(out / saved["weights"], weights_only=True))
    model.eval()
    source = RasterSource(str(out / "raster" / "scene_00.tif"), bands=prep["bands"], stretch=prep["stretch"])
    with torch.no_grad():
        preds = predict_tiled(source, model, labelspace, prep["chip"], prep["overlap"], saved["eval"],
                              torch.device("cpu"), stitch_params=StitchParams(**saved["stitch"]),
                              pad_value=prep["pad_value"])
    demo = MorlanDoc.load(out / "predictions" / "predictions.json").annotations  # stored rounded
    assert len(preds) == len(demo)
    for p, a in zip(preds, demo):
        assert p["category_id"] == a.category_id and p["score"] == pytest.approx(a.score, abs=1e-5)
        np.testing.assert_allclose(p["points"], a.points, atol=1e-3)


def test_metrics_hold_the_primary_and_pixel_keys(demo_run):
    _, metrics, _ = demo_run
    for key in ("mAP", "mAP@5", "mAP@20", "AP/fence", "AP/river", "AP/track", "pixel/precision", "pixel/recall",
                "pixel/f1", "pixel/river/f1"):
        assert key in metrics, key
    assert all(isinstance(v, float) for v in metrics.values())
    assert all(np.isnan(v) or v >= 0 for v in metrics.values())


def test_running_twice_is_safe(demo_run):
    out, metrics, args = demo_run
    again = main(args)
    assert again.keys() == metrics.keys()
    leftovers = [f for _, _, files in os.walk(out) for f in files if f.endswith((".tmp", ".part")) or ".part." in f]
    assert leftovers == []


def test_two_training_processes_share_one_model(tmp_path):
    # The data-parallel path: one peer process beside this one, gradients summed every step.
    metrics = main(["--out", str(tmp_path)] + ARGS[:-3] + ["--micro-batch", "1", "--workers", "2", "--quiet"])
    assert "mAP" in metrics and (tmp_path / "model.pt").is_file()

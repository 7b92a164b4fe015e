import json
import os

import cv2
import numpy as np
import pytest

from demo.run import main
from tavrel_morlan.data.morlan_lines import MorlanDoc
from tavrel_morlan.infer.tilerun import open_source


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    args = ["--out", str(out), "--steps", "2", "--train-images", "6", "--batch-size", "2",
            "--image-size", "96", "--raster-size", "208", "--raster-lines", "3", "--quiet"]
    metrics = main(args)
    return out, metrics, args


def test_every_output_exists_and_loads_back(demo_run):
    out, metrics, _ = demo_run
    train = MorlanDoc.load(out / "train" / "annotations.json")
    assert len(train.images) == 6 and len(train.annotations) >= 6
    assert all((out / "train" / im.file_name).is_file() for im in train.images)
    truth = MorlanDoc.load(out / "raster" / "ground_truth.json")
    assert len(truth.annotations) == 3
    source = open_source(str(out / "raster" / "scene.tif"))
    assert (source.width, source.height) == (208, 208) and source.geo is not None
    preds = MorlanDoc.load(out / "predictions" / "predictions.json")
    assert [im.file_name for im in preds.images] == ["scene.tif"]
    assert all(a.score is not None for a in preds.annotations)
    with open(out / "predictions" / "shapes" / "scene.json", encoding="utf-8") as f:
        shapes = json.load(f)
    assert shapes["imageWidth"] == 208 and len(shapes["shapes"]) == len(preds.annotations)
    picture = cv2.imread(str(out / "overlay.png"))
    assert picture.shape == (208, 208, 3)
    with open(out / "metrics.json", encoding="utf-8") as f:
        assert json.load(f).keys() == metrics.keys()
    import torch
    state = torch.load(out / "model.pt")
    assert "n_points_table" in state and "valid_slot_mask" in state


def test_metrics_hold_the_primary_and_pixel_keys(demo_run):
    _, metrics, _ = demo_run
    for key in ("mAP", "AP/fence", "AP/river", "AP/track", "pixel/precision", "pixel/recall", "pixel/f1",
                "pixel/river/f1"):
        assert key in metrics, key
    assert all(isinstance(v, float) for v in metrics.values())
    assert all(np.isnan(v) or v >= 0 for v in metrics.values())


def test_running_twice_is_safe(demo_run):
    out, metrics, args = demo_run
    again = main(args)
    assert again.keys() == metrics.keys()
    leftovers = [f for _, _, files in os.walk(out) for f in files if f.endswith((".tmp", ".part"))]
    assert leftovers == []

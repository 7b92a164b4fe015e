"""`make demo`: generate data, train a small detector, predict over a GeoTIFF, store and score.

Every file it writes lies under the output folder; running it again overwrites them.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import torch

from demo.dataset import make_raster_scene, make_training_set
from demo.predict import predict_raster, save_predictions
from demo.report import metrics_table, overlay, save_metrics, score
from demo.synthetic import CATEGORIES
from demo.train import train
from tavrel_morlan.data.morlan_lines import MorlanDoc
from tavrel_morlan.labelspace import LabelSpace


def parse(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default="out/demo", help="output folder (default out/demo)")
    ap.add_argument("--train-images", type=int, default=96)
    ap.add_argument("--image-size", type=int, default=128, help="training images and chips are this square size")
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--batch-size", type=int, default=4)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--raster-size", type=int, default=448)
    ap.add_argument("--raster-lines", type=int, default=6)
    ap.add_argument("--overlap", type=int, default=32)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--quiet", action="store_true", help="no progress bars")
    return ap.parse_args(argv)


def main(argv=None) -> dict:
    args = parse(argv)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    labelspace = LabelSpace(CATEGORIES)
    started = time.time()
    say = (lambda *a: None) if args.quiet else (lambda *a: print(*a, file=sys.stderr, flush=True))

    say(f"[1/4] training set: {args.train_images} images of {args.image_size}px")
    images, lines, train_doc = make_training_set(os.path.join(out, "train"), args.train_images, args.image_size, args.seed)
    assert len(MorlanDoc.load(train_doc).images) == args.train_images

    say(f"[2/4] training for {args.steps} steps")
    model, history = train(labelspace, images, lines, args.steps, args.batch_size, args.lr, args.seed,
                           show_progress=not args.quiet)
    weights = os.path.join(out, "model.pt")
    torch.save(model.state_dict(), weights + ".part")
    os.replace(weights + ".part", weights)

    say(f"[3/4] tiled prediction over a {args.raster_size}px GeoTIFF")
    img, gt_lines, tif, _ = make_raster_scene(os.path.join(out, "raster"), args.raster_size, args.raster_lines,
                                              args.seed + 1)
    source, preds = predict_raster(model, labelspace, tif, args.image_size, args.overlap, show_progress=not args.quiet)
    save_predictions(preds, source, os.path.join(out, "predictions"))

    say("[4/4] scoring")
    metrics = score(labelspace, preds, gt_lines, (source.width, source.height))
    save_metrics(metrics, os.path.join(out, "metrics.json"))
    overlay(img, gt_lines, preds, os.path.join(out, "overlay.png"))
    print(f"loss {history[0]:.3f} -> {sum(history[-20:]) / len(history[-20:]):.3f} over {len(history)} steps; "
          f"{len(preds)} predicted lines, {len(gt_lines)} true lines")
    print(metrics_table(metrics))
    print(f"outputs in {out} ({time.time() - started:.0f} s)")
    return metrics


if __name__ == "__main__":
    main()

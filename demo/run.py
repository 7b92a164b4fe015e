"""`make demo`: generate scenes, train a small detector, predict over a held-out GeoTIFF, store and score.

Every file it writes lies under the output folder; running it again overwrites them.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

from demo import checkpoint
from demo.dataset import make_scenes
from demo.predict import EVAL_CFG, predict_raster, save_predictions, stitch_settings
from demo.overlay import save_overlay
from demo.report import lines_across_chips, metrics_table, save_metrics, score
from demo.synthetic import CATEGORIES
from demo.threads import cores_available
from demo.train import model_config, recipe, train, training_processes
from tavrel_morlan.labelspace import LabelSpace

# The held-out scene's generator seed lies this far from the training seed: never trained on.
HELD_OUT_SEED_OFFSET = 10_000


def parse(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default="out/demo", help="output folder (default out/demo)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the training scenes and of training")
    ap.add_argument("--train-scenes", type=int, default=24, help="number of training scenes")
    ap.add_argument("--scene-size", type=int, default=512, help="training scenes are this square size")
    ap.add_argument("--chip", type=int, default=128, help="training chips and prediction windows are this square size")
    ap.add_argument("--overlap", type=int, default=80, help="overlap of neighbouring prediction windows")
    ap.add_argument("--steps", type=int, default=1500)
    ap.add_argument("--batch-size", type=int, default=16, help="chips per step")
    ap.add_argument("--micro-batch", type=int, default=2,
                    help="chips per micro-batch, the unit of work a training process takes (default 2)")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--raster-size", type=int, default=1024, help="the held-out scene is this square size")
    ap.add_argument("--raster-lines", type=int, default=None, help="true lines of the held-out scene "
                    "(default: the training scenes' density, 42 on 1024 px for 128 px chips)")
    ap.add_argument("--workers", type=int, default=None,
                    help="training processes (default: one per available core, at most one per micro-batch); "
                         "the result does not depend on it")
    ap.add_argument("--quiet", action="store_true", help="no progress bars")
    return ap.parse_args(argv)


def main(argv=None) -> dict:
    args = parse(argv)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    cores = cores_available()
    labelspace = LabelSpace(CATEGORIES)
    started = time.time()
    say = (lambda *a: None) if args.quiet else (lambda *a: print(*a, file=sys.stderr, flush=True))
    prep = checkpoint.preprocessing(args.chip, args.overlap)
    cfg = model_config()
    r = recipe(args.steps, args.batch_size, args.lr, args.chip, args.micro_batch)

    say(f"[1/4] {args.train_scenes} training scenes of {args.scene_size}px, a held-out scene of {args.raster_size}px")
    _, train_scenes = make_scenes(os.path.join(out, "train"), args.train_scenes, args.scene_size, args.chip,
                                  args.seed, "train")
    _, held_out = make_scenes(os.path.join(out, "raster"), 1, args.raster_size, args.chip,
                              args.seed + HELD_OUT_SEED_OFFSET, "scene", n_lines=args.raster_lines)
    tif, gt_lines = held_out[0]

    workers = training_processes(r, args.workers)
    say(f"[2/4] training for {args.steps} steps of {args.batch_size} chips on {workers} processes ({cores} cores)")
    t_train = time.time()
    model, history = train(labelspace, cfg, train_scenes, prep, r, args.seed, workers, show_progress=not args.quiet)
    t_train = time.time() - t_train
    checkpoint.save(out, model, labelspace, cfg, prep, EVAL_CFG, stitch_settings(), r)

    say(f"[3/4] tiled prediction over the held-out GeoTIFF ({prep['chip']}px chips, {prep['overlap']}px overlap)")
    source, preds = predict_raster(model, labelspace, tif, prep, EVAL_CFG, stitch_settings(),
                                   show_progress=not args.quiet)
    save_predictions(preds, source, os.path.join(out, "predictions"))

    say("[4/4] scoring")
    metrics = score(labelspace, preds, gt_lines, (source.width, source.height))
    save_metrics(metrics, os.path.join(out, "metrics.json"))
    save_overlay(checkpoint.read_whole(tif, prep), gt_lines, preds, {c.id: c.name for c in labelspace.classes},
                 os.path.join(out, "overlay.png"))
    tail = history[-20:]
    across = lines_across_chips(gt_lines, source.width, source.height, prep["chip"], prep["overlap"])
    print(f"loss {history[0]:.3f} -> {sum(tail) / len(tail):.3f} over {len(history)} steps ({t_train:.0f} s); "
          f"{len(preds)} predicted lines, {len(gt_lines)} true lines ({across} of them across chip borders)")
    print(metrics_table(metrics))
    print(f"outputs in {out} ({time.time() - started:.0f} s)")
    return metrics


if __name__ == "__main__":
    main()

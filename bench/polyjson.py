"""Per-image shapes JSON export (write_polyjson) against the writer a user would write in Python.

A document of 500 images in 10 sub-folders, 10 annotations of 16 vertices each (two in three
with a score), is exported into a fresh folder on the local disk (the temporary folder, which must
not be a RAM file system, or the durability cost would vanish from the figure).

Baseline: the plain-Python export a user writes for the labelling tool without this module: for
each image, build the shapes with the host's round() per coordinate (so the files are byte for
byte the module's), `mkdir(parents=True)`, then open / `json.dump(indent=2)` / close. That is the
obvious code, and it pays for no durability at all: a crash can leave a file cut short. The
module writes every file atomically (temporary file, flushed to the device before it is renamed
over the target, each changed folder flushed once per batch), so its figure includes that cost.

Target: write_polyjson at least 5x faster than the baseline, with identical files.
--quick runs the same 500 files (the target is stated for 500), with fewer repetitions.
"""

import argparse
import json
import os
import random
import shutil
import tempfile
import time
from pathlib import Path

from _rows import best_of, row
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
from tavrel_morlan.infer.writers.polyjson import write_polyjson

NAME = "polyjson"
IMAGES, PER_IMAGE, VERTICES = 500, 10, 16


def make_doc():
    rng = random.Random(0)
    cats = [{"id": i + 1, "name": f"class{i + 1}", "n_points": VERTICES} for i in range(4)]
    images = [MorlanImage(i, f"tiles/r{i % 10}/c{i}.png", 1024, 1024) for i in range(IMAGES)]
    anns = []
    for j in range(IMAGES * PER_IMAGE):
        x0, y0 = rng.uniform(0, 1000), rng.uniform(0, 1000)
        pts = [[x0 + 1.7 * k + rng.random(), y0 + rng.uniform(-2, 2)] for k in range(VERTICES)]
        anns.append(MorlanAnnotation(j, j % IMAGES, 1 + j % 4, pts, score=rng.random() if j % 3 else None))
    return MorlanDoc(cats, images, anns)


def plain_writer(doc, out_dir, ndigits=3):
    out = Path(out_dir)
    groups = doc.anns_by_image()
    paths = []
    for img in doc.images:
        path = out / Path(img.file_name).with_suffix(".json")
        path.parent.mkdir(parents=True, exist_ok=True)
        shapes = []
        for a in groups.get(img.id, []):
            pts = a.points.tolist()
            if len(pts) < 2:
                continue
            shapes.append({"label": doc.category_name(a.category_id),
                           "points": [[round(x, ndigits), round(y, ndigits)] for x, y in pts],
                           "group_id": None, "shape_type": "line" if len(pts) == 2 else "linestrip",
                           "flags": {}, "description": "" if a.score is None else f"score={a.score:.4f}"})
        data = {"version": "5.5.0", "flags": {}, "shapes": shapes, "imagePath": Path(img.file_name).as_posix(),
                "imageData": None, "imageHeight": int(img.height), "imageWidth": int(img.width)}
        with open(path, "w") as f:
            json.dump(data, f, indent=2)
        paths.append(path)
    return paths


def best_export(runs, write, root):
    times = []
    for r in range(runs):
        out = os.path.join(root, f"run{r}")
        # Earlier benchmarks and the last run's rmtree leave dirty pages behind; a durable
        # writer's flushes would otherwise wait for them too.
        os.sync()
        t0 = time.perf_counter()
        write(out)
        times.append(time.perf_counter() - t0)
        if r < runs - 1:
            shutil.rmtree(out)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    runs = 3 if ap.parse_args().quick else 7
    doc = make_doc()
    root = tempfile.mkdtemp(prefix="bench_polyjson_")
    try:
        base_t, base_out = best_export(runs, lambda out: plain_writer(doc, out), os.path.join(root, "plain"))
        mod_t, mod_out = best_export(runs, lambda out: write_polyjson(doc, out), os.path.join(root, "module"))
        # Both replacing the files of an earlier export, the usual second run.
        base_again = best_of(runs, lambda: plain_writer(doc, base_out))
        again_t = best_of(runs, lambda: write_polyjson(doc, mod_out))
        names = sorted(str(p.relative_to(base_out)) for p in Path(base_out).rglob("*.json"))
        same = names == sorted(str(p.relative_to(mod_out)) for p in Path(mod_out).rglob("*.json")) and all(
            (Path(base_out) / n).read_bytes() == (Path(mod_out) / n).read_bytes() for n in names)
        print(f"{IMAGES} files of {PER_IMAGE} shapes x {VERTICES} vertices; best of {runs}; files identical: {same}")
        print(f"plain json.dump(indent=2) writer {base_t:.3f} s, write_polyjson {mod_t:.3f} s; over an earlier "
              f"export {base_again:.3f} s and {again_t:.3f} s ({base_again / again_t:.2f}x)")
        ratio = base_t / mod_t
        row(NAME, f"write_polyjson {IMAGES} files {mod_t:.3f} s", f"plain json.dump(indent=2) writer {base_t:.3f} s",
             ratio, "speedup >= 5x, same files", ratio >= 5 and same)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()

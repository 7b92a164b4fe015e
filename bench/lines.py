"""MorlanLines document: load, save, validate, counts, grouping and merge at scale.

A document of 10^5 images and 10^6 annotations of 16 vertices (500 and 5000 with --quick) is
timed beside the host's json.load / json.dump of the same data. Peak memory of each step is the
highest resident size seen while it runs, above the size before it.

Targets:
- save(indent=2) at least 5x faster than json.dump(indent=2) of the same dictionary (the
  dictionary built beforehand, so the baseline pays only for its text);
- load within 2x of plain json.load of the same file;
- per_class_counts linear in annotations, with no per-annotation scan of the categories: the same
  annotations against 400 categories (their own four listed last) take at most 1.5x the time they
  take against 4, and the time per annotation of the whole set is within 2x of a quarter's (the
  slack is for caches: the larger set's records are spread over more memory).
"""

import argparse
import json
import os
import random
import tempfile
import threading
import time

NAME = "lines"
FULL = {"images": 100_000, "annotations": 1_000_000, "vertices": 16}
QUICK = {"images": 500, "annotations": 5_000, "vertices": 16}
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Peak:
    """Highest resident size while the block runs, sampled every 5 ms, above the size before it."""

    def __enter__(self):
        self.base = self.top = rss()
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        self.t0 = time.perf_counter()
        return self

    def _watch(self):
        while self.running:
            self.top = max(self.top, rss())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.t0
        self.running = False
        self.thread.join()
        self.top = max(self.top, rss())
        self.mb = (self.top - self.base) / 2**20


def make_data(n_images, n_anns, n_vertices, n_cats=4):
    rng = random.Random(0)
    cats = [{"id": i + 1, "name": f"class{i + 1}", "n_points": n_vertices} for i in range(n_cats)]
    images = [{"id": i, "file_name": f"tiles/r{i // 100}/c{i % 100}.png", "width": 1024, "height": 1024}
              for i in range(n_images)]
    anns = []
    for j in range(n_anns):
        x0, y0 = rng.uniform(0, 1000), rng.uniform(0, 1000)
        pts = [[round(x0 + 1.7 * k, 3), round(y0 + rng.uniform(-2, 2), 3)] for k in range(n_vertices)]
        a = {"id": j, "image_id": j % n_images, "category_id": 1 + j % n_cats, "iscrowd": 0, "points": pts}
        if j % 3 == 0:
            a["score"] = round(rng.random(), 5)
        anns.append(a)
    info = {"format": "morlan-lines", "version": "1.0", "source": "bench"}
    return {"info": info, "categories": cats, "images": images, "annotations": anns}


def line(figure, baseline, ratio, target, met):
    print(f"BENCH {NAME} | {figure} | {baseline} | {ratio:.2f} | {target} | {'met' if met else 'not met'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    size = QUICK if ap.parse_args().quick else FULL

    from tavrel_morlan.data.morlan_lines import MorlanDoc

    tmp = tempfile.mkdtemp(prefix="bench_lines_")
    path = os.path.join(tmp, "doc.json")
    data = make_data(size["images"], size["annotations"], size["vertices"])
    with open(path, "w") as f:
        f.write(json.dumps(data))
    del data
    print(f"document: {size['images']} images, {size['annotations']} annotations of {size['vertices']} vertices, "
          f"file {os.path.getsize(path) / 2**20:.0f} MB")

    with Peak() as base_load, open(path) as f:
        parsed = json.load(f)
    del parsed
    with Peak() as load:
        doc = MorlanDoc.load(path)
    with Peak() as save_none:
        doc.save(os.path.join(tmp, "a.json"))
    with Peak() as save_2:
        doc.save(os.path.join(tmp, "b.json"), indent=2)
    as_dict = doc.to_dict()
    with Peak() as dump_none, open(os.path.join(tmp, "c.json"), "w") as f:
        json.dump(as_dict, f)
    with Peak() as dump_2, open(os.path.join(tmp, "d.json"), "w") as f:
        json.dump(as_dict, f, indent=2)
    del as_dict
    with open(os.path.join(tmp, "b.json"), "rb") as f1, open(os.path.join(tmp, "d.json"), "rb") as f2:
        same = f1.read() == f2.read()
    with Peak() as validate:
        problems = doc.validate()
    with Peak() as counts:
        doc.per_class_counts()
    with Peak() as groups:
        doc.anns_by_image()
    with Peak() as merge:
        merged = doc.merge(doc)
    assert len(merged.annotations) == 2 * len(doc.annotations)
    del merged

    ids = list(range(5, 401)) + [1, 2, 3, 4]
    many = MorlanDoc([{"id": i, "name": f"class{i}"} for i in ids], doc.images, doc.annotations)
    quarter = MorlanDoc(doc.categories, doc.images, doc.annotations[: len(doc.annotations) // 4])
    few_t = min(timed(doc.per_class_counts) for _ in range(3))
    many_t = min(timed(many.per_class_counts) for _ in range(3))
    quarter_t = min(timed(quarter.per_class_counts) for _ in range(3))

    steps = [("json.load (baseline)", base_load), ("load", load), ("save indent=None", save_none),
             ("save indent=2", save_2), ("json.dump indent=None (baseline)", dump_none),
             ("json.dump indent=2 (baseline)", dump_2), ("validate", validate), ("per_class_counts", counts),
             ("anns_by_image", groups), ("merge with itself", merge)]
    for name, p in steps:
        print(f"{name:34s} {p.seconds:9.3f} s   peak +{p.mb:8.0f} MB")
    print(f"saved indent=2 bytes equal json.dump's: {same}; validate messages: {len(problems)}")

    ratio = dump_2.seconds / save_2.seconds
    line(f"save(indent=2) {save_2.seconds:.3f} s", f"json.dump(indent=2) {dump_2.seconds:.3f} s", ratio,
         "speedup >= 5x", ratio >= 5)
    ratio = load.seconds / base_load.seconds
    line(f"load {load.seconds:.3f} s", f"json.load {base_load.seconds:.3f} s", ratio, "ratio <= 2x", ratio <= 2)
    ratio = many_t / few_t
    line(f"per_class_counts 400 categories {many_t:.4f} s", f"4 categories {few_t:.4f} s", ratio,
         "ratio <= 1.5x", ratio <= 1.5)
    per_whole = few_t / len(doc.annotations)
    per_quarter = quarter_t / len(quarter.annotations)
    ratio = per_whole / per_quarter
    line(f"per_class_counts {per_whole * 1e9:.0f} ns/annotation (all)",
         f"{per_quarter * 1e9:.0f} ns/annotation (a quarter)", ratio, "ratio <= 2x", ratio <= 2)
    for f in os.listdir(tmp):
        os.remove(os.path.join(tmp, f))
    os.rmdir(tmp)


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()

"""Tiled prediction throughput and memory, with the model and the post-processor timed apart.

`predict_tiled` runs over an 8k x 8k in-memory array and over 8k x 8k and 16k x 16k tiled
DEFLATE GeoTIFFs (a 1k array and 2k/4k rasters with --quick) with a null model (fixed outputs:
per chip one line across the chip, one down it and a short diagonal, so stitching has real joins
to make) and the real post-processor. Time spent inside the model and the post-processor is
measured by wrappers; the rest (windows, tensors, fragments, stitching, clipping) is the tiled
run's own cost. Each run follows a one-batch warm-up on a separate strip.

Targets:
- that own cost per chip stays under 10% of a tiny real model's time per chip (the default
  detector network, same chip size, measured in this process);
- peak memory of the run does not grow with raster size: the 16k^2 raster's peak within 1.2x of
  the 8k^2 raster's. Each run is its own child process, so each peak is its own; each raster
  runs twice, once timed and once for memory (see MEMORY_ENV).

Threads: `predict_tiled` with the demo's detector on a 2048 x 2048 image (1024 with --quick) in
128 px chips overlapping by 80 px, at the package's defaults (torch's own thread count, batch 8)
against the same call on one thread (torch.set_num_threads(1) and the BLAS held to one thread,
as a user who pins threads would run it). Target: the defaults at least 1.5x the one-thread
speed, never slower. The figures depend on how busy the machine is; the row says how many
cores it has.

Baselines: for time, the tiny detector network's own time per chip, since a user of tiled
prediction pays at least one model run per chip and judges the machinery around it by how
much it adds to that; for memory, the same run on the raster of half the side, since a user
scaling up a raster expects the memory it needed on the smaller one to be enough.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

NAME = "tiled"
OVERHEAD_TARGET = 0.10
MEMORY_TARGET = 1.2
# The raster reader has fixed budgets (its block cache, the blocks it samples for the stretch);
# --quick scales them down with the rasters, so that both rasters outgrow them as the full-size
# ones do (None: the reader's own budgets).
FULL = {"array": 8192, "rasters": (8192, 16384), "chip": 512, "overlap": 64, "batch": 8, "cache": None,
        "sample_grid": None}
QUICK = {"array": 1024, "rasters": (2048, 4096), "chip": 256, "overlap": 32, "batch": 8, "cache": 2 << 20,
         "sample_grid": 4}
CPU = torch.device("cpu")


def null_model(n_queries=20, k=2, p=4):
    """Fixed outputs for any batch: three confident lines, the other queries far below threshold."""
    logits = torch.full((n_queries, k), -10.0)
    points = torch.rand(n_queries, p, 2, generator=torch.Generator().manual_seed(0))
    t = torch.linspace(0, 1, p)
    logits[0, 1], points[0] = 4.0, torch.stack([t, torch.full((p,), 0.3)], -1)   # across the chip
    logits[1, 1], points[1] = 3.0, torch.stack([torch.full((p,), 0.6), t], -1)   # down the chip
    logits[2, 0], points[2] = 2.0, torch.stack([0.2 + 0.2 * t, 0.2 + 0.2 * t], -1)  # inside the chip

    def run(x):
        b = x.shape[0]
        return {"pred_logits": logits.expand(b, -1, -1), "pred_points": points.expand(b, -1, -1, -1)}

    return run


def labelspace():
    from tavrel_morlan.labelspace import LabelSpace

    return LabelSpace([{"id": 1, "name": "edge", "n_points": 2}, {"id": 2, "name": "road", "n_points": 4}])


class Clock:
    def __init__(self):
        self.seconds = 0.0

    def wrap(self, fn):
        def timed(*args, **kwargs):
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - t
        return timed


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    """Restarts the kernel's peak-RSS record, so the peak read later is the run's own."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def make_raster(path, size):
    """A three-band tiled DEFLATE GeoTIFF with image-like content, written strip by strip."""
    from osgeo import gdal

    tmp = path + ".part"
    ds = gdal.GetDriverByName("GTiff").Create(tmp, size, size, 3, gdal.GDT_Byte,
                                              ["TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"])
    ds.SetGeoTransform((500000.0, 0.5, 0.0, 4200000.0, 0.0, -0.5))
    rng = np.random.default_rng(0)
    x = np.arange(size)
    for y0 in range(0, size, 512):
        rows = min(512, size - y0)
        y = np.arange(y0, y0 + rows)[:, None]
        base = ((x[None, :] // 7 + y // 5) % 200).astype(np.uint8)
        for b in range(3):
            noise = rng.integers(0, 24, (rows, size), dtype=np.uint8)
            ds.GetRasterBand(b + 1).WriteArray(base + noise + 10 * b, 0, y0)
    ds = None
    os.replace(tmp, path)


def raster_path(size):
    folder = os.path.join(tempfile.gettempdir(), "tavrel_bench_tiled")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"scene_{size}.tif")
    if not os.path.exists(path):
        make_raster(path, size)
    return path


def worker(case):
    """One tiled run in this (child) process; prints its figures as JSON."""
    from tavrel_morlan.data import geo, raster_blocks
    from tavrel_morlan.infer import postprocess as pp
    from tavrel_morlan.infer import tilerun as tr

    if case["cache"] is not None:
        raster_blocks.CAPACITY_BYTES = case["cache"]
    if case["sample_grid"] is not None:
        geo.SAMPLE_GRID = case["sample_grid"]
    if case["kind"] == "array":
        n = case["size"]
        ramp = np.arange(n)
        image = np.empty((n, n, 3), np.uint8)
        image[..., 0] = ((ramp[:, None] // 5 + ramp[None, :] // 3) % 256).astype(np.uint8)
        image[..., 1] = ((ramp[None, :] // 5) % 256).astype(np.uint8)
        image[..., 2] = ((ramp[:, None] // 3) % 256).astype(np.uint8)
        source = tr.ArraySource(image)
    else:
        source = tr.open_source(case["path"])
    model_clock, post_clock = Clock(), Clock()
    real_post = pp.postprocess
    pp.postprocess = post_clock.wrap(real_post)
    model = model_clock.wrap(null_model())
    # Warm-up on a separate strip of one full batch: first-call costs and the allocator's
    # one-off adjustments to batch-sized buffers are not what this run measures.
    strip = tr.ArraySource(np.zeros((case["chip"], case["chip"] * case["batch"], 3), np.uint8))
    tr.predict_tiled(strip, null_model(), labelspace(), case["chip"], 0, {"score_thresh": 0.5, "max_det": 20}, CPU,
                     batch_size=case["batch"])
    reset_peak()
    before = rss_bytes()
    t = time.perf_counter()
    out = tr.predict_tiled(source, model, labelspace(), case["chip"], case["overlap"],
                           {"score_thresh": 0.5, "max_det": 20}, CPU, batch_size=case["batch"])
    total = time.perf_counter() - t
    peak = peak_bytes()
    pp.postprocess = real_post
    chips = len(tr.make_grid(source.width, source.height, case["chip"], case["overlap"]))
    print(json.dumps({"chips": chips, "total": total, "model": model_clock.seconds, "post": post_clock.seconds,
                      "results": len(out), "rss_before": before, "peak": peak}))


# glibc raises its mmap threshold whenever a large block is freed, after which a batch-sized
# buffer may stay in the heap after its release, or not, depending on allocation order: a few MiB
# of noise in the peak. The memory runs fix the threshold, so every large buffer is returned at
# once and the peak is the run's live memory; the timed runs keep the allocator's defaults (a
# fixed threshold costs page faults on every large buffer).
MEMORY_ENV = {"MALLOC_MMAP_THRESHOLD_": str(256 << 10)}


def run_child(case, extra_env):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(case)],
                          capture_output=True, text=True, env=dict(os.environ, **extra_env))
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker failed for {case}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_case(case, memory):
    """Figures of one timed run, with the peak of a separate memory run when asked."""
    timed = run_child(case, {})
    mem = run_child(case, MEMORY_ENV) if memory else timed
    return dict(timed, growth=mem["peak"] - mem["rss_before"], peak=mem["peak"])


def tiny_model_seconds_per_chip(chip, batch):
    """The default detector network (tiny CNN backbone) on batches of chips, inference mode, with
    the BLAS's own pool held to one thread as predict_tiled holds it (else its pool would start
    inside every torch thread and the model alone would seem many times slower)."""
    from threadpoolctl import threadpool_limits

    from tavrel_morlan.config import DEFAULTS
    from tavrel_morlan.models.morlan_model import MorlanModel

    cfg = {k: v for k, v in DEFAULTS["model"].items() if k not in ("name", "heatmap_sigma")}
    torch.manual_seed(0)
    model = MorlanModel(labelspace(), cfg).eval()
    x = torch.rand(batch, 3, chip, chip)
    with torch.no_grad(), threadpool_limits(limits=1, user_api="blas"):
        model(x)
        runs = 3
        t = time.perf_counter()
        for _ in range(runs):
            model(x)
    return (time.perf_counter() - t) / (runs * batch)


THREADS_TARGET = 1.5
THREADS = {"full": 2048, "quick": 1024, "chip": 128, "overlap": 80}


def demo_model():
    """The demo's detector, untrained but seeded: what it computes per chip is what a trained one does."""
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from demo.synthetic import CATEGORIES
    from demo.train import model_config
    from tavrel_morlan.labelspace import LabelSpace
    from tavrel_morlan.models.morlan_model import MorlanModel

    torch.manual_seed(0)
    ls = LabelSpace(CATEGORIES)
    return MorlanModel(ls, model_config()).eval(), ls


def threads_worker(size):
    """Chips per second of predict_tiled at the package's defaults, then on one thread."""
    from threadpoolctl import threadpool_limits

    from tavrel_morlan.infer import tilerun as tr

    model, ls = demo_model()
    rng = np.random.default_rng(0)
    source = tr.ArraySource(rng.integers(0, 256, (size, size, 3), dtype=np.uint8))
    # A threshold no untrained score reaches: the model's time, not stitching's, is what threads change.
    cfg = {"score_thresh": 0.99, "max_det": 60}
    chip, overlap = THREADS["chip"], THREADS["overlap"]
    chips = len(tr.make_grid(size, size, chip, overlap))
    warm = tr.ArraySource(source.image[:chip, :chip * 8])

    def rate():
        tr.predict_tiled(warm, model, ls, chip, 0, cfg, CPU)
        t = time.perf_counter()
        tr.predict_tiled(source, model, ls, chip, overlap, cfg, CPU)
        return chips / (time.perf_counter() - t)

    # Best of three runs each, taken in turn, so that a moment of other load on the machine
    # weighs on neither side alone.
    threads = torch.get_num_threads()
    defaults = one = 0.0
    for _ in range(3):
        torch.set_num_threads(threads)
        defaults = max(defaults, rate())
        torch.set_num_threads(1)
        with threadpool_limits(limits=1, user_api="blas"):
            one = max(one, rate())
    print(json.dumps({"chips": chips, "threads": threads, "defaults": defaults, "one": one}))


def bench_threads(quick):
    size = THREADS["quick" if quick else "full"]
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--threads-worker", str(size)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit("threads worker failed")
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    ratio = r["defaults"] / r["one"]
    print(f"threads {size}^2, {r['chips']} chips: defaults ({r['threads']} torch threads) {r['defaults']:.0f} chips/s, "
          f"one thread {r['one']:.0f} chips/s; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores",
          file=sys.stderr)
    bench_line(f"demo model {size}^2 defaults {r['defaults']:.0f} chips/s ({r['threads']} threads)",
               f"one thread {r['one']:.0f} chips/s", ratio, f">= {THREADS_TARGET:.1f}", ratio >= THREADS_TARGET)


def bench_line(figure, baseline, ratio, target, met):
    print(f"BENCH {NAME} | {figure} | {baseline} | {ratio:.3f} | {target} | {'met' if met else 'not met'}")


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--worker")
    ap.add_argument("--threads-worker", type=int)
    args = ap.parse_args(argv)
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    if args.threads_worker:
        threads_worker(args.threads_worker)
        return 0
    bench_threads(args.quick)
    sizes = QUICK if args.quick else FULL
    common = {k: sizes[k] for k in ("chip", "overlap", "batch", "cache", "sample_grid")}
    tiny = tiny_model_seconds_per_chip(sizes["chip"], sizes["batch"])
    print(f"tiny real model: {tiny * 1e3:.2f} ms per {sizes['chip']}^2 chip", file=sys.stderr)
    cases = [("array", sizes["array"], None)] + [("raster", s, raster_path(s)) for s in sizes["rasters"]]
    results = {}
    for kind, size, path in cases:
        r = run_case(dict(common, kind=kind, size=size, path=path), memory=kind == "raster")
        results[(kind, size)] = r
        own = r["total"] - r["model"] - r["post"]
        print(f"{kind} {size}^2: {r['chips']} chips, {r['chips'] / r['total']:.1f} chips/s, "
              f"outside model and post-processor {100 * own / r['total']:.1f}% of the run "
              f"({own / r['chips'] * 1e3:.2f} ms/chip), post-processor {r['post'] / r['chips'] * 1e3:.2f} ms/chip, "
              f"{r['results']} stitched lines, peak RSS {r['peak'] / 2**20:.0f} MiB "
              f"(+{r['growth'] / 2**20:.1f} MiB above the RSS before the run)")
        per_chip = own / r["chips"]
        ratio = per_chip / tiny
        bench_line(f"{kind} {size}^2 own time {per_chip * 1e3:.2f} ms/chip", f"tiny model {tiny * 1e3:.2f} ms/chip",
                   ratio, f"< {OVERHEAD_TARGET:.2f}", ratio < OVERHEAD_TARGET)
    small, large = (results[("raster", s)] for s in sizes["rasters"])
    grow_small, grow_large = small["growth"], large["growth"]
    # The run's own peak (above the resident interpreter, libraries and model), not the process's.
    ratio = grow_large / max(grow_small, 1)
    bench_line(f"raster {sizes['rasters'][1]}^2 run peak +{grow_large / 2**20:.1f} MiB",
               f"raster {sizes['rasters'][0]}^2 run peak +{grow_small / 2**20:.1f} MiB",
               ratio, f"<= {MEMORY_TARGET:.1f}", ratio <= MEMORY_TARGET)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

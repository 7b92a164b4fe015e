"""Speed of the two evaluations against the NumPy / OpenCV versions a user would write.

Chamfer AP: a synthetic dataset (100 images; 10 with --quick) of 3 classes with 50 predictions and
20 ground-truth lines per class and image (random walks of 2-50 vertices, 10% crowd lines, 60% of
the predictions noisy copies of a truth line) scored by PolyevalEvaluator and by `numpy_metric`,
the same metric written here in NumPy. The figures are times per image, best of --repeats runs of
each side in this process, and the two metric dictionaries must be equal to the last bit (keys,
order and values), or the row says "metrics differ". Target: 25x.

The baseline is what a user who knows NumPy writes from the metric's definition: lines resampled
with the package's `resample_dense`; the pairs whose sample boxes lie farther apart than the
largest threshold dropped (they cannot match, so this changes nothing); one broadcast over all
surviving pairs of a class and image on squared distances, with the root taken of the per-sample
minima only; greedy matching and the summary in plain Python; the endpoint error and the Frechet
distance of the true positives from the package's geometry functions, as a user would call them
rather than rewrite them. A user who also splits that broadcast into cache-sized chunks of about
16 pairs makes the NumPy side roughly 3x faster again on this machine (about 13-15 ms per image);
that variant is not in the table.

Pixel P/R/F1: 3 images of 4096 x 4096 (2 of 1024 x 1024 with --quick) with about 200 predictions
and 200 ground-truth lines each in 3 classes, counted by PixelPRF and by `full_canvas_counts`, the
definition written with OpenCV: per bucket, full-canvas masks drawn with cv2.polylines, dilated
with cv2.dilate and the elliptical element, and counted with NumPy, which is how a user writes it.
The counts must be equal; times are the best of --repeats runs of each side. Target: 3x.

Ctrl-C: three calls that run for seconds uninterrupted (add_image of 3000 x 3000 overlapping
lines, about 4 s; PixelPRF.add of 600 lines far from 600 truth lines with a 400 px tolerance,
about 15 s; dilate_mask of a 3000 x 3000 mask by 300 px, about 25 s; smaller with --quick)
each run in a child process that is sent SIGINT at several moments of the call. The
figure is the longest time from the signal to the child's KeyboardInterrupt; the baseline column
shows the target of one second, and the ratio is the target over the figure.
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np

from tavrel_morlan import geometry
from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.evaluation import rastereval as re
from tavrel_morlan.labelspace import LabelSpace

AP_TARGET = 25.0
PIXEL_TARGET = 3.0


def walk(rng, start, n, step):
    return start + np.cumsum(np.vstack([np.zeros((1, 2)), rng.normal(0, step, (n - 1, 2))]), axis=0)


def make_image(rng, size, n_classes, n_pred, n_gt, crowd=0.1):
    """Predictions and truth lines of one synthetic image of size x size pixels."""
    preds, gts = [], []
    for c in range(1, n_classes + 1):
        lines = []
        for _ in range(n_gt):
            pts = walk(rng, rng.uniform(0, size, 2), int(rng.integers(2, 51)), size / 100)
            lines.append(pts)
            gts.append(pe.GTLine(pts, c, bool(rng.random() < crowd)))
        for _ in range(n_pred):
            if rng.random() < 0.6:
                src = lines[int(rng.integers(len(lines)))]
                pts = src + rng.normal(0, size / 300, src.shape)
            else:
                pts = walk(rng, rng.uniform(0, size, 2), int(rng.integers(2, 51)), size / 100)
            preds.append(pe.PredLine(pts, c, float(rng.random())))
    return preds, gts


# ---- Chamfer AP in NumPy -------------------------------------------------------------------

# A mean of S sample distances that are each >= g can round to just below g; this margin keeps
# the box test exact for any sample count below 10^6.
BOX_MARGIN = 1.0 - 1e-9


def np_boxes(stack):
    """(L, 4) boxes x0, y0, x1, y1 of the samples of each line."""
    return np.concatenate([stack.min(axis=1), stack.max(axis=1)], axis=1)


def np_box_gaps(a, b):
    """(P, G) distance between the boxes of every pair: a lower bound of every sample distance."""
    ba, bb = np_boxes(a), np_boxes(b)
    gx = np.maximum(0.0, np.maximum(bb[None, :, 0] - ba[:, None, 2], ba[:, None, 0] - bb[None, :, 2]))
    gy = np.maximum(0.0, np.maximum(bb[None, :, 1] - ba[:, None, 3], ba[:, None, 1] - bb[None, :, 3]))
    return np.sqrt(gx * gx + gy * gy)


def np_chamfer(a, b, limit):
    """The Chamfer matrix of two stacks, +inf where the boxes prove a pair farther than `limit`.

    The surviving pairs go through one broadcast on squared distances; only the per-sample
    minima are rooted (the root is monotone, so the minima are the same).
    """
    out = np.full((len(a), len(b)), np.inf)
    if len(a) == 0 or len(b) == 0:
        return out
    i, j = np.nonzero(~(np_box_gaps(a, b) * BOX_MARGIN > limit))
    dx = a[i, :, None, 0] - b[j, None, :, 0]
    dy = a[i, :, None, 1] - b[j, None, :, 1]
    q = dx * dx + dy * dy
    out[i, j] = 0.5 * (np.sqrt(q.min(axis=2)).mean(axis=1) + np.sqrt(q.min(axis=1)).mean(axis=1))
    return out


def np_stack(lines, n):
    if not lines:
        return np.zeros((0, n, 2))
    return np.stack([geometry.resample_dense(p, n) for p in lines]).astype(np.float64)


def np_ap(scores, tps, n_gt):
    order = np.argsort(-scores, kind="stable")
    tp = tps[order].astype(np.float64)
    cum_tp, cum_fp = np.cumsum(tp), np.cumsum(1.0 - tp)
    precision = cum_tp / np.maximum(cum_tp + cum_fp, 1e-12)
    recall = cum_tp / n_gt
    if precision.size == 0:
        return 0.0, 0.0
    p = precision.copy()
    for i in range(len(p) - 2, -1, -1):
        p[i] = max(p[i], p[i + 1])
    idx = np.searchsorted(recall, pe.RECALL_GRID, side="left")
    q = np.zeros(len(pe.RECALL_GRID))
    ok = idx < len(p)
    q[ok] = p[idx[ok]]
    return float(q.mean()), float(recall[-1])


def nanmean(v):
    return float(np.mean(v)) if len(v) else math.nan


def nanmedian(v):
    return float(np.median(v)) if len(v) else math.nan


def prf(tp, fp, gt):
    p = tp / (tp + fp) if tp + fp > 0 else math.nan
    r = tp / gt if gt > 0 else math.nan
    f = math.nan if math.isnan(p) or math.isnan(r) else (2 * p * r / (p + r) if p + r > 0 else 0.0)
    return p, r, f


def numpy_metric(images, labelspace, thresholds=(5.0, 10.0, 20.0), n_samples=100, score_thresh=0.3):
    """The Chamfer AP metric dictionary of `images` (pairs of prediction and truth records), in NumPy."""
    ids = [s.id for s in labelspace.classes]
    mid = thresholds[len(thresholds) // 2]
    n_gt, n_pred = dict.fromkeys(ids, 0), dict.fromkeys(ids, 0)
    rec = {(c, t): ([], [], []) for c in ids for t in thresholds}
    endpoint, frechet = {c: [] for c in ids}, {c: [] for c in ids}
    for preds, gts in images:
        for c in ids:
            pc = [p for p in preds if p.category_id == c]
            gc = [g for g in gts if g.category_id == c and not g.iscrowd and len(g.points)]
            cc = [g for g in gts if g.category_id == c and g.iscrowd and len(g.points)]
            n_pred[c] += len(pc)
            n_gt[c] += len(gc)
            if not pc:
                continue
            scores = np.array([p.score for p in pc], np.float64)
            order = np.argsort(-scores, kind="stable")
            has = np.array([len(p.points) > 0 for p in pc])
            pd = np_stack([p.points for p in pc if len(p.points)], n_samples)
            D = np.full((len(pc), len(gc)), np.inf)
            Dc = np.full((len(pc), len(cc)), np.inf)
            if has.any():
                # Truth and crowd lines in one stack, so one broadcast serves both.
                both = np_chamfer(pd, np_stack([g.points for g in gc + cc], n_samples), max(thresholds))
                D[has], Dc[has] = both[:, :len(gc)], both[:, len(gc):]
            for t in thresholds:
                matched = np.zeros(len(gc), bool)
                s_list, tp_list, d_list = rec[(c, t)]
                for i in order:
                    cand = np.flatnonzero(~matched & (D[i] <= t))
                    if cand.size:
                        j = cand[np.argmin(D[i, cand])]
                        matched[j] = True
                        s_list.append(float(scores[i]))
                        tp_list.append(True)
                        d_list.append(float(D[i, j]))
                        if t == mid:
                            endpoint[c].append(geometry.endpoint_error(pc[i].points, gc[j].points))
                            frechet[c].append(geometry.frechet_dir_invariant(pc[i].points, gc[j].points, n_samples=n_samples))
                    elif len(cc) and (Dc[i] <= t).any():
                        continue
                    else:
                        s_list.append(float(scores[i]))
                        tp_list.append(False)
    out = {}
    ap, ar = {}, {}
    counts = {t: [0, 0, 0] for t in thresholds}
    for c in ids:
        for t in thresholds:
            S, B = np.array(rec[(c, t)][0], np.float64), np.array(rec[(c, t)][1], bool)
            ap[c, t], ar[c, t] = (math.nan, math.nan) if n_gt[c] == 0 else np_ap(S, B, n_gt[c])
            keep = S >= score_thresh
            counts[t][0] += int((keep & B).sum())
            counts[t][1] += int((keep & ~B).sum())
            counts[t][2] += n_gt[c]
    with_gt = [c for c in ids if n_gt[c] > 0]
    name = lambda c: str(labelspace.spec(c).name)
    out["mAP"] = nanmean([ap[c, t] for c in with_gt for t in thresholds])
    for t in thresholds:
        out[f"mAP@{t:g}"] = nanmean([ap[c, t] for c in with_gt])
    for c in ids:
        out[f"AP/{name(c)}"] = nanmean([ap[c, t] for t in thresholds]) if c in with_gt else math.nan
        for t in thresholds:
            out[f"AP/{name(c)}@{t:g}"] = ap[c, t]
    for t in thresholds:
        out[f"AR@{t:g}"] = nanmean([ar[c, t] for c in with_gt])
    for t in thresholds:
        out[f"precision@{t:g}"], out[f"recall@{t:g}"], out[f"f1@{t:g}"] = prf(*counts[t])
    ep = [x for c in ids for x in endpoint[c]]
    fr = [x for c in ids for x in frechet[c]]
    out["chamfer_tp_mean"] = nanmean([x for c in ids for x in rec[(c, mid)][2]])
    out["endpoint_err"], out["endpoint_err_median"] = nanmean(ep), nanmedian(ep)
    out["frechet_mean"], out["frechet_median"] = nanmean(fr), nanmedian(fr)
    for c in ids:
        out[f"counts/gt/{name(c)}"], out[f"counts/pred/{name(c)}"] = float(n_gt[c]), float(n_pred[c])
    out["counts/images"] = float(len(images))
    return out


def same_metrics(a, b):
    return list(a) == list(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a.values(), b.values()))


def evaluate(images, labelspace):
    ev = pe.PolyevalEvaluator(labelspace)
    for k, (preds, gts) in enumerate(images):
        ev.add_image(k, preds, gts)
    return ev.summarize()


def best_time(fn, repeats, min_time=0.5):
    """Best time of one call of `fn` over `repeats` measurements, and its last result.

    A measurement runs `fn` as many times as it takes to last `min_time` seconds (as timeit's
    autorange does) and divides, so a fast side is not timed by a few short calls that a busy
    machine can stretch at will.
    """
    calls, out = 1, None
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            out = fn()
        took = time.perf_counter() - t0
        if took >= min_time:
            break
        calls *= 2
    best = took / calls
    for _ in range(repeats - 1):
        t0 = time.perf_counter()
        for _ in range(calls):
            out = fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best, out


def bench_chamfer_ap(quick, repeats):
    rng = np.random.default_rng(0)
    n_images = 10 if quick else 100
    labelspace = LabelSpace([{"id": k, "name": f"class{k}", "n_points": 50} for k in (1, 2, 3)])
    images = [make_image(rng, 1024.0, 3, 50, 20) for _ in range(n_images)]
    fast, metrics = best_time(lambda: evaluate(images, labelspace), repeats)
    slow, slow_metrics = best_time(lambda: numpy_metric(images, labelspace), repeats)
    fast, slow = fast / n_images, slow / n_images
    if not same_metrics(metrics, slow_metrics):
        diff = {k: (metrics.get(k), v) for k, v in slow_metrics.items()
                if not same_metrics({k: metrics.get(k, math.nan)}, {k: v})}
        print(f"chamfer AP metrics differ: {diff}", file=sys.stderr)
        print(f"BENCH eval/chamfer_ap | {fast * 1e3:.2f} ms/image | {slow * 1e3:.1f} ms/image | metrics differ | "
              f">= {AP_TARGET:g}x | not met")
        return
    print(f"chamfer AP: {n_images} images (mAP {metrics['mAP']:.4f}), best of {repeats}, metrics equal",
          file=sys.stderr)
    ratio = slow / fast
    print(f"BENCH eval/chamfer_ap | {fast * 1e3:.2f} ms/image | {slow * 1e3:.1f} ms/image | {ratio:.1f}x | "
          f">= {AP_TARGET:g}x | {'met' if ratio >= AP_TARGET else 'not met'}")


# ---- pixel counts on full canvases ------------------------------------------------------------

def full_canvas_counts(preds, gts, size_wh, tol_px=5.0, score_thresh=0.3):
    """The four pixel counts of every bucket of one image, on full canvases with OpenCV."""
    W, H = size_wh
    r = round(tol_px)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))

    def draw(lines):
        m = np.zeros((H, W), np.uint8)
        for p in lines:
            pts = np.clip(np.floor(p), -1e6, 1e6).astype(np.int32)
            if len(pts) == 1:
                pts = np.concatenate([pts, pts])
            cv2.polylines(m, [pts.reshape(-1, 1, 2)], False, 1)
        return m

    preds = [p for p in preds if p.score >= score_thresh]
    counts = {0: [0, 0, 0, 0]}
    buckets = [0] + sorted({p.category_id for p in preds} | {g.category_id for g in gts})
    for b in buckets:
        pick = lambda rec: b == 0 or rec.category_id == b
        pred = draw([p.points for p in preds if pick(p)])
        gt = draw([g.points for g in gts if pick(g) and not g.iscrowd])
        crowd = [g.points for g in gts if pick(g) and g.iscrowd]
        tol = np.maximum(gt, draw(crowd)) if crowd else gt
        counts[b] = [int(np.count_nonzero(pred & cv2.dilate(tol, kernel))), int(np.count_nonzero(pred)),
                     int(np.count_nonzero(gt & cv2.dilate(pred, kernel))), int(np.count_nonzero(gt))]
    return counts


def product_counts(images, size):
    out = []
    for preds, gts in images:
        acc = re.PixelPRF()
        acc.add(preds, gts, (size, size))
        out.append({k: acc.counts[k] for k in sorted(acc.counts)})
    return out


def baseline_counts(images, size):
    out = []
    for preds, gts in images:
        want = full_canvas_counts(preds, gts, (size, size))
        out.append({k: want[k] for k in sorted(want)})
    return out


def bench_pixel(quick, repeats):
    rng = np.random.default_rng(1)
    size = 1024 if quick else 4096
    n_images = 2 if quick else 3
    images = [make_image(rng, float(size), 3, 67, 67) for _ in range(n_images)]
    fast, got = best_time(lambda: product_counts(images, size), repeats)
    slow, want = best_time(lambda: baseline_counts(images, size), repeats)
    if got != want:
        print(f"pixel counts differ: {got} != {want}", file=sys.stderr)
        print(f"BENCH eval/pixel_prf | {fast:.3f} s | {slow:.3f} s | counts differ | >= {PIXEL_TARGET:g}x | not met")
        return
    print(f"pixel P/R/F1: {n_images} images of {size} x {size}, ~200 lines each side, best of {repeats}, "
          f"counts equal", file=sys.stderr)
    ratio = slow / fast
    print(f"BENCH eval/pixel_prf | {fast:.3f} s | {slow:.3f} s | {ratio:.1f}x | >= {PIXEL_TARGET:g}x | "
          f"{'met' if ratio >= PIXEL_TARGET else 'not met'}")


CTRL_C_TARGET = 1.0  # seconds from SIGINT to KeyboardInterrupt

CTRL_C_SETUP = """
import sys
import numpy as np
from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.evaluation import rastereval as re
from tavrel_morlan.labelspace import LabelSpace

k = int(sys.argv[2])
rng = np.random.default_rng(0)
walk = lambda n, spread, step, m: rng.uniform(0, spread, (n, 1, 2)) + np.cumsum(rng.normal(0, step, (n, m, 2)), axis=1)
if sys.argv[1] == "add_image":
    ev = pe.PolyevalEvaluator(LabelSpace([{"id": 1, "name": "road", "n_points": 8}]))
    preds = [pe.PredLine(w, 1, 0.5) for w in walk(k, 100, 3, 5)]
    gts = [pe.GTLine(w, 1) for w in walk(k, 100, 3, 5)]
    call = lambda: ev.add_image(0, preds, gts)
elif sys.argv[1] == "PixelPRF.add":
    acc = re.PixelPRF(tol_px=400)
    preds = [pe.PredLine(w, 1, 0.9) for w in walk(k, 3000, 150, 20)]
    gts = [pe.GTLine(w + [0, 9000], 1) for w in walk(k, 3000, 150, 20)]
    call = lambda: acc.add(preds, gts, (3000, 3000))
else:
    mask = re.rasterize_lines_mask(list(walk(k, 3000, 150, 20)), (k * 5, k * 5))
    call = lambda: re.dilate_mask(mask, 300)
print("go", flush=True)
try:
    call()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("stopped", flush=True)
"""


def ctrl_c_latency(call, size, delay):
    """Seconds from SIGINT, sent `delay` s into the call, to the child's report; None if it finished."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    package = os.path.dirname(os.path.dirname(os.path.abspath(pe.__file__)))  # the one measured here
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_SETUP, call, str(size)], stdout=subprocess.PIPE,
                             text=True, env=env, cwd=os.path.dirname(package))
    try:
        assert child.stdout.readline() == "go\n"
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        stopped = child.stdout.readline() == "stopped\n"
        return time.perf_counter() - sent if stopped else None
    finally:
        child.kill()
        child.wait()


def bench_ctrl_c(quick):
    sizes = {"add_image": 2000, "PixelPRF.add": 300, "dilate_mask": 300} if quick else \
        {"add_image": 3000, "PixelPRF.add": 600, "dilate_mask": 600}
    delays = (0.1, 0.3, 0.6) if quick else (0.1, 0.4, 1.0)
    for call, size in sizes.items():
        waits = [ctrl_c_latency(call, size, delay) for delay in delays]
        worst = math.inf if None in waits else max(waits)
        print(f"Ctrl-C {call}: {', '.join('finished' if w is None else f'{w:.3f} s' for w in waits)}",
              file=sys.stderr)
        print(f"BENCH eval/ctrl_c {call} | {worst:.3f} s | {CTRL_C_TARGET:g} s | {CTRL_C_TARGET / worst:.1f}x | "
              f"<= {CTRL_C_TARGET:g} s | {'met' if worst <= CTRL_C_TARGET else 'not met'}")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="tiny sizes, a few seconds")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each side; the best counts")
    args = ap.parse_args(argv)
    bench_chamfer_ap(args.quick, max(1, args.repeats))
    bench_pixel(args.quick, max(1, args.repeats))
    bench_ctrl_c(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

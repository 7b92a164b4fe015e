"""Stitching time and memory on synthetic chip fragments of large rasters.

Straight and curved lines are cut by a 512 px chip grid with 64 px overlap, as tiled prediction
would see them: each run of a line inside a chip becomes a fragment (thinned to at most 20
vertices, jittered, cut ends flagged with `cut_flags`), and some pieces are seen twice. 10^5
fragments come from a 20k x 20k raster; the smaller counts come from smaller rasters of the same
scene density (side 20k * sqrt(n / 10^5)), so the ratio of times measures how the work grows
with the raster. For comparison the 10^4 count is also run on the full 20k x 20k raster, where it
is ten times sparser.

Baselines: the first row holds the 10^5 time against a fixed 5 s budget; the second against the
same `stitch` on 10^4 fragments from a raster of the same density and a tenth of the area, in the
same process. A user who stitches ever larger rasters asks whether the time grows with the raster
and not faster, and the same code on a smaller scene of the same kind answers exactly that, free
of machine speed. The plain all-pairs duplicate removal (the
definition, which a user would write first) is timed beside the grid search for scale.

Targets: 10^5 fragments stitched in under 5 s; time(10^5) / time(10^4) below 15.

Worst cases, each against the same 5 s budget at 10^5 fragments or against its own smaller size
(time ratios, free of machine speed):
- identical: 10^5 copies of one 20-vertex fragment, all scores distinct;
- crossing: 10^5 straight 320 px fragments all crossing one point, at evenly spread angles;
- NaN vertex: the scattered fragments above, each with one coordinate of one vertex NaN;
- dense grid: whole 2-vertex lines across the raster, horizontal and vertical, 20 px apart;
  the 10 px grid, where every record lies on the lines across it (so the mend tests every
  sample of every record), is timed for its growth only: t(32k) / t(8k) at most 6;
- long chain: one wandering line cut into overlapping 100 px pieces, which stitch back into one
  record: t(10^5) / t(2.5 * 10^4) at most 5 (linear in its length).
"""

import argparse
import resource
import sys
import time

import numpy as np

from tavrel_morlan.infer import stitch as st

FULL, CHIP, OVERLAP = 20000, 512, 64
FULL_COUNT = 100000


def chip_origins(size, chip, overlap):
    o = list(range(0, size - chip + 1, chip - overlap))
    if o[-1] != size - chip:
        o.append(size - chip)
    return np.array(o, dtype=float)


SIZE = FULL
ORIGINS = chip_origins(SIZE, CHIP, OVERLAP)


def set_raster(size):
    global SIZE, ORIGINS
    SIZE = int(size)
    ORIGINS = chip_origins(SIZE, CHIP, OVERLAP)


def make_line(rng):
    length = rng.uniform(300, min(6000, SIZE))
    start = rng.uniform(0, SIZE, 2)
    theta = rng.uniform(0, 2 * np.pi)
    curvature = 0.0 if rng.uniform() < 0.5 else rng.uniform(-1 / 900, 1 / 900)
    s = np.arange(0.0, length, 3.0)
    ang = theta + curvature * s
    pts = start + np.cumsum(np.stack([3.0 * np.cos(ang), 3.0 * np.sin(ang)], axis=1), axis=0)
    inside = np.all((pts >= 0) & (pts <= SIZE), axis=1)
    if not inside[0]:
        return None
    stop = np.argmin(inside) if not inside.all() else len(pts)
    return pts[:stop]


def containing_chips(v):
    """For each coordinate, up to three chip indices along that axis (or -1)."""
    lo = np.searchsorted(ORIGINS + CHIP, v, "left")
    hi = np.searchsorted(ORIGINS, v, "right")
    cand = lo[:, None] + np.arange(3)[None, :]
    return np.where(cand < hi[:, None], cand, -1)


def line_fragments(line, cid, rng, out):
    cx, cy = containing_chips(line[:, 0]), containing_chips(line[:, 1])
    samples, chips = [], []
    for a in range(3):
        for b in range(3):
            ok = (cx[:, a] >= 0) & (cy[:, b] >= 0)
            idx = np.flatnonzero(ok)
            samples.append(idx)
            chips.append(cx[idx, a] * len(ORIGINS) + cy[idx, b])
    samples, chips = np.concatenate(samples), np.concatenate(chips)
    order = np.lexsort((samples, chips))
    samples, chips = samples[order], chips[order]
    breaks = np.flatnonzero((np.diff(chips) != 0) | (np.diff(samples) != 1)) + 1
    for run_s, run_c in zip(np.split(samples, breaks), np.split(chips, breaks)):
        if len(run_s) < 3:
            continue
        ox, oy = ORIGINS[run_c[0] // len(ORIGINS)], ORIGINS[run_c[0] % len(ORIGINS)]
        step = max(1, int(np.ceil(len(run_s) / 19)))
        keep = np.unique(np.append(run_s[::step], run_s[-1]))
        local = line[keep] - [ox, oy] + rng.normal(0, 0.4, (len(keep), 2))
        flags = st.cut_flags(local, ox, oy, CHIP, CHIP, SIZE, SIZE, eps=4.0)
        score = float(rng.uniform(0.3, 1.0))
        out.append(st.Fragment(local + [ox, oy], cid, score, cut_ends=flags))
        if rng.uniform() < 0.15:
            dup = local + rng.normal(0, 1.0, local.shape) + [ox, oy]
            out.append(st.Fragment(dup, cid, score - 0.05, cut_ends=flags))


def make_fragments(n, seed=0, size=None):
    set_raster(size if size else max(CHIP * 2, FULL * np.sqrt(n / FULL_COUNT)))
    rng = np.random.default_rng(seed)
    frags = []
    while len(frags) < n:
        line = make_line(rng)
        if line is not None and len(line) > 2:
            line_fragments(line, int(rng.integers(1, 4)), rng, frags)
    return frags[:n]


def identical(n, rng):
    xs = np.linspace(0, 400, 20)
    pts = np.stack([xs, 100 + 5 * np.sin(xs / 50)], 1)
    scores = 0.3 + 0.6 * rng.permutation(n) / n
    return [st.Fragment(pts, 1, float(s), cut_ends=(True, True)) for s in scores]


def crossing(n, rng):
    out = []
    for k in range(n):
        theta = np.pi * k / n
        t = np.linspace(-1, 1, 10) * 160 + rng.uniform(-140, 140)
        pts = np.stack([1000 + t * np.cos(theta), 1000 + t * np.sin(theta)], 1)
        out.append(st.Fragment(pts, 1, float(rng.uniform(0.3, 1.0)), cut_ends=(True, True)))
    return out


def nan_vertex(n, rng):
    out = []
    for f in make_fragments(n):
        p = np.array(f.points, dtype=float)
        p[rng.integers(0, len(p)), rng.integers(0, 2)] = np.nan
        out.append(st.Fragment(p, f.category_id, f.score, cut_ends=f.cut_ends))
    return out


def dense_grid(n, rng, spacing=20.0):
    size = n // 2 * spacing
    out = []
    for i in range(n):
        c = (i // 2 + 0.5) * spacing
        pts = np.array([[0.0, c], [size, c]])
        out.append(st.Fragment(pts[:, ::-1].copy() if i % 2 else pts, 1, float(rng.uniform(0.3, 1.0))))
    return out


def covering_grid(n, rng):
    return dense_grid(n, rng, spacing=10.0)


def long_chain(n, rng, piece=100.0, overlap=20.0, step=4.0):
    heading = np.cumsum(rng.normal(0, 0.02, int(n * (piece - overlap) / step) + int(piece / step) + 2))
    line = np.cumsum(np.stack([step * np.cos(heading), step * np.sin(heading)], 1), 0)
    per, stride = int(piece / step), int((piece - overlap) / step)
    out = []
    for k in range(n):
        pts = line[k * stride:k * stride + per + 1:5]
        out.append(st.Fragment(pts + rng.normal(0, 0.3, pts.shape), 1, float(rng.uniform(0.3, 1.0)),
                               cut_ends=(k > 0, k < n - 1)))
    return out


def family_time(make, n, repeat):
    frags = make(n, np.random.default_rng(1))
    out, t = timed(st.stitch, frags, repeat=repeat)
    print(f"{make.__name__:>10} n={n:>7}: stitch {t:7.3f} s, {len(out)} records")
    return t


def worst_cases(quick):
    scale = 10 if quick else 1
    budget = 5.0
    for make in (identical, crossing, nan_vertex, dense_grid):
        n = 100000 // scale
        t = family_time(make, n, repeat=1)
        name = make.__name__.replace("_", " ")
        print(f"BENCH stitch {name} | {n} fragments: {t:.3f} s | budget: {budget:.3f} s | {t / budget:.3f} | "
              f"time under {budget:.0f} s | {'met' if t < budget else 'not met'}")
    for make, small, big, limit in ((covering_grid, 8000, 32000, 6.0), (long_chain, 25000, 100000, 5.0)):
        small, big = small // scale, big // scale
        ts, tb = family_time(make, small, repeat=3), family_time(make, big, repeat=2)
        name = make.__name__.replace("_", " ")
        print(f"BENCH stitch {name} | {big} fragments: {tb:.3f} s | {small} fragments: {ts:.3f} s | {tb / ts:.2f} | "
              f"ratio at most {limit:.0f} | {'met' if tb / ts <= limit else 'not met'}")


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(fn, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - t)
    return out, best


def run(n, size=None, repeat=2):
    frags = make_fragments(n, size=size)
    params = st.StitchParams()
    before = peak_mb()
    kept, t_dedup = timed(st.dedup_fragments, frags, params, repeat=repeat)
    cands, t_joins = timed(st._join_candidates, kept, params, repeat=repeat)
    out, t_total = timed(st.stitch, frags, params, repeat=repeat)
    print(f"n={n:>7} on {SIZE} x {SIZE}: stitch {t_total:7.3f} s | dedup {t_dedup:6.3f} s ({len(frags) - len(kept)} dropped) | "
          f"joins {t_joins:6.3f} s ({len(cands)} candidates) | chains+merge+results "
          f"{max(t_total - t_dedup - t_joins, 0.0):6.3f} s | {len(out)} records | "
          f"peak RSS {peak_mb():.0f} MB (before {before:.0f} MB)")
    return t_total, frags, params


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    sizes = [300, 1000, 3000] if args.quick else [1000, 10000, 100000]
    times = {}
    for n in sizes:
        times[n], frags, params = run(n, repeat=3 if n < 100000 else 2)
    small, mid, big = sizes
    run(mid, size=SIZE, repeat=3)  # the middle count, as sparse as it comes on the largest raster
    # The plain all-pairs definition on the middle size, for scale.
    _, t_plain = timed(st._dedup_fragments_all_pairs, frags[:mid], params)
    _, t_grid = timed(st.dedup_fragments, frags[:mid], params)
    print(f"dedup of {mid} fragments: grid {t_grid:.3f} s, all pairs {t_plain:.3f} s ({t_plain / t_grid:.1f}x)")
    budget = 5.0
    tb, tm = times[big], times[mid]
    print(f"BENCH stitch | {big} fragments: {tb:.3f} s | budget: {budget:.3f} s | {tb / budget:.3f} | "
          f"time under {budget:.0f} s | {'met' if tb < budget else 'not met'}")
    print(f"BENCH stitch | {big} fragments: {tb:.3f} s | {mid} fragments: {tm:.3f} s | {tb / tm:.2f} | "
          f"ratio below 15 | {'met' if tb / tm < 15 else 'not met'}")
    worst_cases(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())

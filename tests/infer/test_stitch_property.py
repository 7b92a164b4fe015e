"""Whole lines cut into overlapping chips come back whole, and the indexed searches give what
the plain all-pairs definition gives."""
import math

import numpy as np
import pytest

from tavrel_morlan import geometry as g
from tavrel_morlan.infer import stitch as st

SIZE, CHIP, OVERLAP = 1200, 256, 64
STRIDE = CHIP - OVERLAP
ORIGINS = list(range(0, SIZE - CHIP + 1, STRIDE))
if ORIGINS[-1] != SIZE - CHIP:
    ORIGINS.append(SIZE - CHIP)
BORDERS = sorted({o for o in ORIGINS} | {o + CHIP for o in ORIGINS})


def free_spans():
    """Stretches of one axis covered by exactly one chip, 12 px clear of every border."""
    spans = []
    for a, b in zip(BORDERS, BORDERS[1:]):
        covering = [o for o in ORIGINS if o <= a and b <= o + CHIP]
        if len(covering) == 1 and b - a > 40:
            spans.append((a + 12, b - 12))
    return spans


def make_lines(rng):
    """Gentle, roughly horizontal lines, each in a stretch of y no chip border crosses."""
    lines = []
    for y0, y1 in free_spans():
        yc = (y0 + y1) / 2
        amp = min(8.0, (y1 - y0) / 2 - 2)
        spans = free_spans()
        xa = 0.0 if rng.uniform() < 0.4 else rng.uniform(*spans[rng.integers(0, 2)])
        xb = float(SIZE) if rng.uniform() < 0.4 else rng.uniform(*spans[rng.integers(len(spans) - 2, len(spans))])
        xs = np.arange(xa, xb, 1.0)
        xs = np.append(xs, xb)
        ys = yc + amp * np.sin(xs / rng.uniform(120, 300) + rng.uniform(0, 6))
        lines.append((np.stack([xs, ys], axis=1), int(rng.integers(1, 3))))
    return lines


def chip_fragments(line, cid, rng, transpose):
    """What a detector would report in each chip: the runs of the line inside it, thinned."""
    frags, pieces = [], []
    for ox in ORIGINS:
        for oy in ORIGINS:
            inside = (line[:, 0] >= ox) & (line[:, 0] <= ox + CHIP) & (line[:, 1] >= oy) & (line[:, 1] <= oy + CHIP)
            idx = np.flatnonzero(inside)
            if len(idx) < 2:
                continue
            for run in np.split(idx, np.flatnonzero(np.diff(idx) > 1) + 1):
                if len(run) < 2:
                    continue
                keep = np.unique(np.append(run[::16], run[-1]))
                local = line[keep] - [ox, oy]
                if transpose:
                    local, x0, y0 = local[:, ::-1], oy, ox
                else:
                    x0, y0 = ox, oy
                flags = st.cut_flags(local, x0, y0, CHIP, CHIP, SIZE, SIZE, eps=4.0)
                score = float(rng.uniform(0.3, 1.0))
                frags.append(st.Fragment(local + [x0, y0], cid, score, chip_idx=len(frags), cut_ends=flags))
                pieces.append(True)
                if rng.uniform() < 0.3:  # a lower-scored, jittered second sighting of the same piece
                    dup = local + rng.normal(0, 0.7, local.shape) + [x0, y0]
                    frags.append(st.Fragment(dup, cid, round(score - 0.05, 3), cut_ends=flags))
                    pieces.append(False)
    return frags, pieces


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("transpose", [False, True])
def test_lines_cut_into_chips_stitch_back_whole(seed, transpose):
    rng = np.random.default_rng(seed)
    lines = make_lines(rng)
    frags, owner, original = [], [], []
    for k, (line, cid) in enumerate(lines):
        f, first_sighting = chip_fragments(line, cid, rng, transpose)
        frags += f
        owner += [k] * len(f)
        original += first_sighting
    order = rng.permutation(len(frags))
    frags = [frags[i] for i in order]
    owner = [owner[i] for i in order]
    original = [original[i] for i in order]

    survivors = st.dedup_fragments(frags, st.StitchParams())
    kept_ids = {id(f) for f in survivors}
    assert kept_ids == {id(f) for f, o in zip(frags, original) if o}  # every duplicate sighting goes

    out = st.stitch(frags, st.StitchParams(dp_eps=0.5))
    assert len(out) == len(lines)
    for k, (line, cid) in enumerate(lines):
        if transpose:
            line = line[:, ::-1]
        ends = g.canonicalize(line[[0, -1]])
        rec = min(out, key=lambda r: np.abs(r["points"][[0, -1]] - ends).sum())
        np.testing.assert_allclose(rec["points"][[0, -1]], ends, atol=1.0)
        assert rec["category_id"] == cid and rec["cut_ends"] == (False, False)
        mine = [f for f, o in zip(frags, owner) if o == k and id(f) in kept_ids]
        lengths = np.array([g.arc_length(f.points) for f in mine])
        scores = np.array([f.score for f in mine])
        assert rec["score"] == pytest.approx((scores * lengths).sum() / lengths.sum(), rel=1e-12)
        # the stitched line follows the original to within the thinning error
        assert g.frechet_dir_invariant(rec["points"], line, 200) < 3.0


def random_fragments(rng, n, spread=300.0, nan_every=0):
    frags = []
    for k in range(n):
        if frags and rng.uniform() < 0.3:   # near-duplicates of an earlier fragment
            src = frags[rng.integers(0, len(frags))]
            pts = src.points + rng.normal(0, 2.0, src.points.shape)
            if rng.uniform() < 0.5:
                pts = pts[::-1]
        else:
            start = rng.uniform(0, spread, 2)
            steps = rng.normal(0, 25.0, (int(rng.integers(1, 6)), 2)) + rng.normal(0, 20.0, 2)
            pts = np.vstack([start, start + np.cumsum(steps, axis=0)])
        if nan_every and k % nan_every == nan_every - 1:
            pts = pts.copy()
            pts[int(rng.integers(0, len(pts)))] = np.nan
        score = float(rng.choice([0.5, 0.7, 0.9, 0.9004, 0.9001, float("nan")], p=[.3, .3, .2, .08, .07, .05]))
        cut = (bool(rng.uniform() < 0.6), bool(rng.uniform() < 0.6))
        frags.append(st.Fragment(pts, int(rng.integers(1, 3)), score, cut_ends=cut))
    return [f for f in frags if len(f.points) >= 2]


SETTINGS = [
    st.StitchParams(),
    st.StitchParams(dedup_chamfer=20.0, dedup_cover=0.5, join_dist=40.0, join_angle_deg=80.0),
    st.StitchParams(dedup_chamfer=0.0, join_dist=0.0, tangent_len=0.0),
    st.StitchParams(dedup_chamfer=-1.0, join_dist=5.0),
    st.StitchParams(dedup_chamfer=float("nan"), join_dist=float("inf"), join_angle_deg=180.0),
]


def same_candidates(a, b):
    assert [c[1:] for c in a] == [c[1:] for c in b]
    assert all(x[0] == y[0] or (math.isnan(x[0]) and math.isnan(y[0])) for x, y in zip(a, b))


@pytest.mark.parametrize("params", SETTINGS, ids=range(len(SETTINGS)))
@pytest.mark.parametrize("seed", range(3))
def test_indexed_search_equals_all_pairs(params, seed):
    rng = np.random.default_rng(100 + seed)
    frags = random_fragments(rng, 160, nan_every=37 if seed == 2 else 0)
    grid = st.dedup_fragments(frags, params)
    plain = st._dedup_fragments_all_pairs(frags, params)
    assert [id(f) for f in grid] == [id(f) for f in plain]
    same_candidates(st._join_candidates(frags, params), st._join_candidates_all_pairs(frags, params))
    same_candidates(st._join_candidates(grid, params), st._join_candidates_all_pairs(grid, params))


def test_box_search_makes_the_same_calls_in_the_same_order(monkeypatch):
    """With host functions in place the search falls back to boxes; the calls stay those of the
    definition, one for one."""
    rng = np.random.default_rng(7)
    frags = random_fragments(rng, 80, spread=200.0)
    params = st.StitchParams(dedup_chamfer=12.0, dedup_cover=0.3)
    logs = {}
    for name, dedup, joins in [("grid", st.dedup_fragments, st._join_candidates),
                               ("plain", st._dedup_fragments_all_pairs, st._join_candidates_all_pairs)]:
        log = logs[name] = []
        monkeypatch.setattr(st, "coverage", lambda a, b, tol: log.append(("c", a.tobytes(), b.tobytes()))
                            or g.coverage(a, b, tol))
        monkeypatch.setattr(st, "resample_dense", lambda p, n: log.append(("r", p.tobytes())) or g.resample_dense(p, n))
        kept = dedup(frags, params)
        cands = joins(kept, params)
        log.append(([id(f) for f in kept], cands))
    assert len(logs["grid"]) > 100
    assert logs["grid"] == logs["plain"]


def test_stitch_leaves_its_inputs_alone():
    rng = np.random.default_rng(3)
    frags = random_fragments(rng, 60)
    before = [(f.points.copy(), f.cut_ends, f.score, f.category_id) for f in frags]
    listed = list(frags)
    st.stitch(frags)
    assert frags == listed or all(a is b for a, b in zip(frags, listed))
    for f, (pts, cut, score, cid) in zip(frags, before):
        np.testing.assert_array_equal(f.points, pts)
        assert (f.cut_ends, f.category_id) == (cut, cid) and (f.score == score or math.isnan(score))

"""Whole lines cut into overlapping chips come back whole, the indexed searches give what the
plain all-pairs definition gives, and the result does not depend on the order of the fragments."""
import itertools
import math

import numpy as np
import pytest

from bench import _corner_lines as corners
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


def random_fragments(rng, n, spread=300.0, nan_every=0, inf_every=0, crowd=0):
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
        if inf_every and k % inf_every == inf_every - 1:   # one coordinate, either sign
            pts = pts.copy()
            pts[int(rng.integers(0, len(pts))), int(rng.integers(0, 2))] = float(rng.choice([np.inf, -np.inf]))
        score = float(rng.choice([0.5, 0.7, 0.9, 0.9004, 0.9001, float("nan")], p=[.3, .3, .2, .08, .07, .05]))
        cut = (bool(rng.uniform() < 0.6), bool(rng.uniform() < 0.6))
        frags.append(st.Fragment(pts, int(rng.integers(1, 3)), score, cut_ends=cut))
    for k in range(crowd):   # jittered sightings of one fragment, crowding one place
        src = frags[0]
        pts = src.points + rng.normal(0, 1.5, src.points.shape)
        frags.insert(int(rng.integers(0, len(frags) + 1)),
                     st.Fragment(pts, src.category_id, float(rng.uniform(0.3, 1.0)), cut_ends=(True, True)))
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


# (seed, nan_every, inf_every, crowd): clean scenes, a few NaN vertices, NaN in every third
# fragment (many at cut ends), NaN with infinite coordinates, which the searches treat apart, and
# scenes crowded in one place, where the searches leave their grids for segment trees.
# Crowded scenes run with the first two settings only: the plain definitions they are checked
# against are slow on them.
SCENES = [(0, 0, 0, 0), (1, 0, 0, 0), (2, 37, 0, 0), (3, 3, 0, 0), (4, 5, 7, 0)]
CROWDED = [(5, 0, 0, 150), (6, 4, 0, 150), (7, 5, 7, 150)]


def settings_and_scenes(scenes, crowded):
    return ([pytest.param(p, *sc, id=f"{k}-{sc}") for k, p in enumerate(SETTINGS) for sc in scenes]
            + [pytest.param(p, *sc, id=f"{k}-{sc}") for k, p in enumerate(SETTINGS[:2]) for sc in crowded])


@pytest.mark.parametrize("params, seed, nan_every, inf_every, crowd", settings_and_scenes(SCENES, CROWDED))
def test_indexed_search_equals_all_pairs(params, seed, nan_every, inf_every, crowd):
    rng = np.random.default_rng(100 + seed)
    frags = random_fragments(rng, 160, nan_every=nan_every, inf_every=inf_every, crowd=crowd)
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


# --- the mend, against a plain reference -------------------------------------------------------
# Where a line passes near a chip corner, a short piece spans the overlap bands of two chips: no
# single neighbour covers it, and it takes a join a long piece needed. After the first chain walk,
# stitching drops records lying on the other records of their class and pieces at a loose cut end
# that lie on other pieces, and lets the ends this frees join in a second round.

P = st.StitchParams()


def frag(pts, score, cut=(False, False)):
    return st.Fragment(np.asarray(pts, dtype=float), 1, score, cut_ends=cut)


def _distances(poly, pts):
    """Point-to-segment distances as the geometry core takes them: segments with NaN are passed over."""
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):   # NaN and infinite vertices
        a, v = poly[:-1], poly[1:] - poly[:-1]
        vv = v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1]
        wx, wy = pts[:, None, 0] - a[None, :, 0], pts[:, None, 1] - a[None, :, 1]
        t = np.where(vv > 0, (wx * v[:, 0] + wy * v[:, 1]) / np.where(vv > 0, vv, 1.0), 0.0)
        t = np.where(t < 0, 0.0, np.where(t > 1, 1.0, t))
        dx, dy = pts[:, None, 0] - (a[None, :, 0] + t * v[:, 0]), pts[:, None, 1] - (a[None, :, 1] + t * v[:, 1])
        return np.fmin.reduce(np.sqrt(dx * dx + dy * dy), axis=1)


def _near(pts, lines, tol):
    out = np.zeros(len(pts), bool)
    for line in lines:
        out |= _distances(line, pts) <= tol
    return out


def _covered(pieces, ends, lines, params):
    """The coverage rule against a union, with no sample left out: both ends and every sample,
    taken of each piece as `coverage` takes them, within dedup_chamfer of one of the lines."""
    tol = params.dedup_chamfer
    if not _near(np.array(ends), lines, tol).all():
        return False
    hits = total = 0
    for p in pieces:
        length = g.arc_length(p)
        m = 2
        if math.isfinite(length) and length > 0:
            m = int(min(max(math.ceil(length / max(tol * 0.5, 0.5)) + 1.0, 2.0), 256.0))
        hits += int(_near(g.resample_dense(p, m), lines, tol).sum())
        total += m
    return hits == total and hits / total >= params.dedup_cover


def _entry(link):
    return (link[0], 1 if link[1] else 0)


def _exit(link):
    return (link[0], 0 if link[1] else 1)


def reference_mend(F, cands, partner, chains, params):
    tol = params.dedup_chamfer
    if len(chains) < 2 or not tol >= 0:
        return set(), partner
    vertex = lambda end: F[end[0]].points[0 if end[1] == 0 else -1]
    owner = {i: k for k, chain in enumerate(chains) for i, _ in chain}
    cls = [F[chain[0][0]].category_id for chain in chains]

    def score_and_length(chain):   # as the merge weighs the pieces: oriented, untrimmed
        total = weighted = 0.0
        for i, rev in chain:
            length = max(g.arc_length(F[i].points[::-1] if rev else F[i].points), 1e-6)
            total, weighted = total + length, weighted + F[i].score * length
        return weighted / max(total, 1e-6), total

    nan_last = lambda x: (1, 0.0) if math.isnan(x) else (0, x)
    at = lambda end: tuple(nan_last(float(c)) for c in vertex(end))

    def free_ends(chain):   # where the record lies, whichever way the walk travelled it
        return sorted([at(_entry(chain[0])), at(_exit(chain[-1]))])

    keys = [score_and_length(chain) for chain in chains]
    ranked = sorted(range(len(chains)), key=lambda k: (nan_last(-round(keys[k][0], 3)), nan_last(-keys[k][1]),
                                                         free_ends(chains[k])))
    dropped, alive = set(), set(range(len(chains)))
    for k in reversed(ranked):   # records on the other records of their class, lowest-ranked first
        lines = [F[i].points for o in alive if o != k and cls[o] == cls[k] for i, _ in chains[o]]
        ends = [vertex(_entry(chains[k][0])), vertex(_exit(chains[k][-1]))]
        if _covered([F[i].points for i, _ in chains[k]], ends, lines, params):
            alive.discard(k)
            dropped |= {i for i, _ in chains[k]}
    peeled = []   # pieces at a free cut end lying on another record and on the other pieces
    for k in reversed(ranked):   # lowest-ranked first, each from the side of its smaller free end
        if k not in alive:
            continue
        chain = list(chains[k])
        front, back = at(_entry(chain[0])), at(_exit(chain[-1]))
        for side in ((-1, 0) if back < front else (0, -1)):
            gone = []
            while len(chain) >= 2:
                end = _entry(chain[0]) if side == 0 else _exit(chain[-1])
                i, c, out = end[0], F[end[0]].category_id, dropped | set(gone)
                if not F[i].cut_ends[end[1]] or end in partner:
                    break
                foreign = [F[o].points for o in range(len(F)) if o not in out and owner[o] != k and F[o].category_id == c]
                others = [F[o].points for o in range(len(F)) if o not in out and o != i and F[o].category_id == c]
                if not (_near(np.array([vertex(end)]), foreign, tol).all()
                        and _covered([F[i].points], [F[i].points[0], F[i].points[-1]], others, params)):
                    break
                gone.append(i)
                chain.pop(side)
            if gone:
                peeled.append((gone, _entry(chain[0]) if side == 0 else _exit(chain[-1])))
                dropped |= set(gone)
    first = partner
    partner = {a: b for a, b in first.items() if a[0] not in dropped and b[0] not in dropped}
    if peeled:   # a second round of joins; pieces whose freed end stays free go back
        for _, i, ei, j, ej in cands:
            if i not in dropped and j not in dropped and (i, ei) not in partner and (j, ej) not in partner:
                partner[(i, ei)], partner[(j, ej)] = (j, ej), (i, ei)
        for gone, freed in peeled:
            if freed not in partner:
                dropped -= set(gone)
        for a, b in first.items():
            if a[0] not in dropped and b[0] not in dropped:
                partner.setdefault(a, b)
    return dropped, partner


def reference_stitch(frags, params=None):
    return corners.stitch_by_stages(frags, params, mend=reference_mend)


def same_records(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert list(a) == list(b)
        assert (a["category_id"], a["cut_ends"]) == (b["category_id"], b["cut_ends"])
        assert a["score"] == b["score"] or (math.isnan(a["score"]) and math.isnan(b["score"]))
        np.testing.assert_array_equal(a["points"], b["points"])


@pytest.mark.parametrize("kind", corners.KINDS, ids=["-".join(k) for k in corners.KINDS])
@pytest.mark.parametrize("seed", range(3))
def test_stitch_equals_the_plain_reference_where_lines_pass_chip_corners(kind, seed):
    _, frags = corners.canvas(seed, *kind)
    same_records(st.stitch(frags), reference_stitch(frags))


@pytest.mark.parametrize("params, seed, nan_every, inf_every, crowd",
                         settings_and_scenes([(0, 0, 0, 0), (1, 0, 0, 0), (2, 29, 0, 0), (3, 4, 9, 0)],
                                             [(4, 0, 0, 150), (5, 7, 0, 150)]))
def test_stitch_equals_the_plain_reference_on_random_fragments(params, seed, nan_every, inf_every, crowd):
    rng = np.random.default_rng(200 + seed)
    frags = random_fragments(rng, 120, spread=400.0, nan_every=nan_every, inf_every=inf_every, crowd=crowd)
    same_records(st.stitch(frags, params), reference_stitch(frags, params))


@pytest.mark.parametrize("kind", corners.KINDS, ids=["-".join(k) for k in corners.KINDS])
def test_no_contained_duplicate_is_left_where_lines_pass_chip_corners(kind):
    before, after = {"contained": 0, "uncovered": 0}, {"contained": 0, "uncovered": 0}
    for seed in range(4):
        lines, frags = corners.canvas(seed, *kind)
        for totals, records in ((before, corners.stitch_by_stages(frags)), (after, st.stitch(frags))):
            figures = corners.figures(lines, records)
            for key in totals:
                totals[key] += figures[key]
    assert after["contained"] == 0 < before["contained"]
    assert after["uncovered"] <= before["uncovered"]


def test_a_piece_that_took_a_long_pieces_join_goes_and_the_freed_end_joins():
    a = frag([(0, 0), (504, 0)], 0.4, (False, True))
    piece = frag([(400, 0), (504, 0)], 0.9, (True, True))   # outranks a, so a cannot remove it
    b = frag([(444, 0), (1000, 0)], 0.9, (True, False))
    frags = [piece, a, b]
    assert st.dedup_fragments(frags, P) == frags
    assert [c[1:] for c in st._join_candidates(frags, P)] == [(0, 1, 2, 0), (1, 1, 2, 0)]
    assert len(corners.stitch_by_stages(frags)) == 2            # a duplicate and a break
    same_records(st.stitch(frags), st.stitch([a, b]))           # as if the piece had never been


def test_a_piece_stays_when_the_end_it_would_free_finds_no_partner():
    a = frag([(0, 0), (504, 0)], 0.4)                          # no cut end to join b with
    frags = [frag([(400, 0), (504, 0)], 0.9, (True, True)), a, frag([(444, 0), (1000, 0)], 0.9, (True, False))]
    same_records(st.stitch(frags), corners.stitch_by_stages(frags))


def test_a_short_record_on_a_longer_lower_scored_line_goes():
    line = frag([(0, 0), (1000, 0)], 0.5)
    short = frag([(300, 0), (500, 0)], 0.9, (True, True))
    assert st.dedup_fragments([short, line], P) == [short, line]
    same_records(st.stitch([short, line]), st.stitch([line]))


@pytest.mark.parametrize("gap, bridge_goes", [(0, True), (30, False)])
def test_a_record_on_two_others_goes_unless_it_bridges_a_hole_between_them(gap, bridge_goes):
    left, right = frag([(0, 0), (500, 0)], 0.5), frag([(500 + gap, 0), (1000, 0)], 0.5)
    bridge = frag([(400, 0), (600, 0)], 0.9, (True, True))     # covered by neither alone
    assert st.dedup_fragments([bridge, left, right], P) == [bridge, left, right]
    want = st.stitch([left, right]) if bridge_goes else corners.stitch_by_stages([bridge, left, right])
    same_records(st.stitch([bridge, left, right]), want)


def test_a_chain_through_a_corner_piece_is_left_as_it_is():
    # the piece joins both long pieces: one record, no duplicate, nothing to mend
    frags = [frag([(380, 0), (560, 0)], 0.9, (True, True)), frag([(0, 0), (504, 0)], 0.4, (False, True)),
             frag([(444, 0), (1000, 0)], 0.9, (True, False))]
    out = st.stitch(frags)
    assert len(out) == 1
    same_records(out, corners.stitch_by_stages(frags))


def test_replaced_geometry_gives_the_same_mended_records(monkeypatch):
    _, frags = corners.canvas(1, "exact", "fragment")
    native = st.stitch(frags)
    assert len(native) < len(corners.stitch_by_stages(frags))   # the mend acts on this canvas
    for name in ("coverage", "resample_dense", "arc_length", "bbox", "cumulative_length", "point_at_arclength",
                 "dedupe", "simplify", "canonicalize"):
        monkeypatch.setattr(st, name, lambda *a, _f=getattr(g, name): _f(*a))
    same_records(st.stitch(frags), native)


# --- order independence ------------------------------------------------------------------------
def stretches_of_one_line(rng, n):
    """n noisy stretches of one gently bent line, each travelled either way, all ends cut, with
    distinct scores: overlaps of every kind for duplicate removal, joins and the mend."""
    xs = np.linspace(0, 600, 301)
    line = np.stack([xs, 30 * np.sin(xs / 150)], 1)
    scores = rng.choice(np.arange(300, 1000), n, replace=False) / 1000
    frags = []
    for score in scores:
        a = rng.integers(0, 250)
        b = rng.integers(a + 20, min(a + 200, 300) + 1)
        pts = np.vstack([line[a:b + 1:rng.integers(4, 12)], line[b]])
        pts = pts + rng.normal(0, 1.0, pts.shape)
        frags.append(st.Fragment(pts[::-1] if rng.uniform() < 0.5 else pts, 3, float(score), cut_ends=(True, True)))
    return frags


def as_placed(records):
    """The records as a set, each by what does not depend on the direction a chain was walked:
    its free ends (the merge keeps them), flags, category and score up to the order of the sum."""
    return sorted((r["category_id"], round(r["score"], 9), tuple(r["points"][0]), tuple(r["points"][-1]),
                   r["cut_ends"]) for r in records)


# Five stretches of one line, all ends cut: the records the mend leaves once hung on which
# fragment came first (two records in one order, one in the reverse).
FIVE = [([(297, 27), (354, 20), (417, 11), (476, -1), (536, -13), (571, -19)], 0.564),
        ([(350, 22), (300, 27), (235, 30), (190, 28)], 0.489),
        ([(213, 31), (197, 29), (172, 28), (147, 23), (132, 24)], 0.741),
        ([(60, 11), (85, 16), (108, 21), (133, 23), (132, 25)], 0.508),
        ([(432, 9), (409, 12), (368, 19), (334, 22), (299, 27), (262, 30), (227, 30), (191, 29), (155, 24),
          (129, 22)], 0.335)]


def test_every_order_of_five_overlapping_stretches_gives_the_same_records():
    frags = [st.Fragment(np.array(p, dtype=float), 3, s, cut_ends=(True, True)) for p, s in FIVE]
    want = as_placed(st.stitch(frags))
    for order in itertools.permutations(range(5)):
        assert as_placed(st.stitch([frags[i] for i in order])) == want


@pytest.mark.parametrize("seed", range(4))
def test_the_result_depends_on_the_fragments_not_their_order(seed):
    rng = np.random.default_rng(seed)
    for _ in range(100):
        frags = stretches_of_one_line(rng, int(rng.integers(3, 10)))
        want = as_placed(st.stitch(frags))
        for order in [np.arange(len(frags))[::-1], rng.permutation(len(frags)), rng.permutation(len(frags))]:
            assert as_placed(st.stitch([frags[i] for i in order])) == want
        assert as_placed(reference_stitch(frags[::-1])) == want

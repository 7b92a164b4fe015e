"""Long curved lines cut as tiled prediction cuts a raster, and how well stitching gives them back.

A canvas of 4000 x 4000 px is crossed by four long curved lines (cubic curves from one side to
another, 2 px between vertices). Each line is cut into the chips that `make_grid` lays out (512 px,
overlap 64): every run of the line inside a chip becomes a fragment that ends exactly on the chip
border, in chip pixels, flagged with `cut_flags(eps=4)`, then shifted to image pixels. A fragment is
either that exact piece or the piece resampled to 16 vertices with 1 px of noise, and its score is
either the line's own score or a random score per fragment, as a model gives.

Shared by the quality benchmark and the test built on a small version of it.
"""

import numpy as np

from tavrel_morlan import geometry as g
from tavrel_morlan.data.tiling import make_grid
from tavrel_morlan.infer import stitch as st

SIZE, CHIP, OVERLAP, EPS = 4000, 512, 64, 4
LINES_PER_CANVAS = 4
CONTAINED_TOL, CONTAINED_SHARE = 3.0, 0.9
UNCOVERED_TOL = 8.0  # stitching's own dedup_chamfer: farther than this, no record stands for the line
# (pieces, score): exact or 16-vertex noisy pieces, one score per line or one per fragment
KINDS = [("exact", "line"), ("exact", "fragment"), ("noisy", "fragment"), ("noisy", "line")]


def curved_line(rng):
    """A cubic curve from a point on one side of the canvas to a point on another."""
    def on_side(side):
        t = rng.uniform(0.1, 0.9) * SIZE
        return [(0, t), (SIZE, t), (t, 0), (t, SIZE)][side]

    a, b = rng.choice(4, 2, replace=False)
    p0, p3 = np.array(on_side(a), float), np.array(on_side(b), float)
    p1, p2 = rng.uniform(0.1, 0.9, 2) * SIZE, rng.uniform(0.1, 0.9, 2) * SIZE
    t = np.linspace(0, 1, 20001)[:, None]
    pts = (1 - t) ** 3 * p0 + 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t ** 2 * p2 + t ** 3 * p3
    return g.resample_dense(pts, int(np.ceil(g.arc_length(pts) / 2.0)) + 1)


def entry_point(outside, inside, x0, y0):
    """Where the segment from a vertex outside the chip to one inside it crosses the border."""
    t = 0.0
    for axis, lo in ((0, x0), (1, y0)):
        hi = lo + CHIP
        d = inside[axis] - outside[axis]
        if outside[axis] < lo:
            t = max(t, (lo - outside[axis]) / d)
        elif outside[axis] > hi:
            t = max(t, (hi - outside[axis]) / d)
    return outside + t * (inside - outside)


def pieces_in_chip(line, x0, y0):
    """The runs of the line inside the chip, each ending exactly on the chip border."""
    inside = (line[:, 0] >= x0) & (line[:, 0] <= x0 + CHIP) & (line[:, 1] >= y0) & (line[:, 1] <= y0 + CHIP)
    idx = np.flatnonzero(inside)
    out = []
    for run in np.split(idx, np.flatnonzero(np.diff(idx) > 1) + 1) if len(idx) else []:
        rows = [line[run]]
        if run[0] > 0:
            rows.insert(0, entry_point(line[run[0] - 1], line[run[0]], x0, y0)[None])
        if run[-1] < len(line) - 1:
            rows.append(entry_point(line[run[-1] + 1], line[run[-1]], x0, y0)[None])
        out.append(np.vstack(rows))
    return out


def canvas(seed, pieces="exact", score="line"):
    """The lines of canvas `seed` and the fragments tiled prediction would hand to stitching."""
    rng = np.random.default_rng(seed)
    lines = [curved_line(rng) for _ in range(LINES_PER_CANVAS)]
    line_scores = rng.uniform(0.3, 1.0, len(lines))
    frags = []
    grid = make_grid(SIZE, SIZE, CHIP, OVERLAP)
    for k in range(len(grid)):
        x0, y0 = grid[k]
        for n, line in enumerate(lines):
            for piece in pieces_in_chip(line, x0, y0):
                local = piece - [x0, y0]
                if pieces == "noisy":
                    local = g.resample_dense(local, 16) + rng.normal(0, 1.0, (16, 2))
                local = g.dedupe(local)
                if len(local) < 2:
                    continue
                flags = st.cut_flags(local, x0, y0, CHIP, CHIP, SIZE, SIZE, eps=EPS)
                s = float(rng.uniform(0.3, 1.0)) if score == "fragment" else float(line_scores[n])
                frags.append(st.Fragment(local + [x0, y0], 1, s, cut_ends=flags))
    return lines, frags


def dense(p, step=1.0):
    return g.resample_dense(p, max(2, int(np.ceil(g.arc_length(p) / step)) + 1))


def within(poly, pts, tol, chunk=128):
    """Whether each point lies within tol of the polyline; runs of nearby points are tested
    against the segments near them only."""
    lo, hi = np.minimum(poly[:-1], poly[1:]), np.maximum(poly[:-1], poly[1:])
    out = np.zeros(len(pts), bool)
    for s in range(0, len(pts), chunk):
        p = pts[s:s + chunk]
        near = np.flatnonzero(np.all((lo <= p.max(0) + tol) & (hi >= p.min(0) - tol), axis=1))
        if len(near):
            seg = np.vstack([poly[near], poly[near + 1]]).reshape(2, -1, 2)
            a, v = seg[0], seg[1] - seg[0]
            vv = (v * v).sum(1)
            w = p[:, None, :] - a[None]
            t = np.clip(np.where(vv > 0, (w * v).sum(2) / np.where(vv > 0, vv, 1.0), 0.0), 0.0, 1.0)
            d = w - t[..., None] * v
            out[s:s + chunk] = np.sqrt((d * d).sum(2)).min(1) <= tol
    return out


def near_boxes(boxes, box, margin):
    return np.flatnonzero((boxes[:, 0] <= box[2] + margin) & (boxes[:, 2] >= box[0] - margin)
                          & (boxes[:, 1] <= box[3] + margin) & (boxes[:, 3] >= box[1] - margin))


def box_of(p):
    return np.array([p[:, 0].min(), p[:, 1].min(), p[:, 0].max(), p[:, 1].max()])


def figures(lines, records):
    """Per canvas: records, records per line, contained records and uncovered line samples.

    A record belongs to the line it runs along most (within 10 px). It is contained when 90% of it
    lies within 3 px of another record of the same line; a line sample (every 1 px) is uncovered
    when no record of its line comes within UNCOVERED_TOL of it (`uncovered_3px`: within 3 px).
    """
    line_pts = [dense(line) for line in lines]
    line_boxes = np.array([box_of(line) for line in lines])
    rec_pts = [dense(r["points"]) for r in records]
    owner = []
    for pts in rec_pts:
        near = near_boxes(line_boxes, box_of(pts), 20.0)
        near = near if len(near) else np.arange(len(lines))
        owner.append(int(near[np.argmax([within(lines[k], pts[::4], 10.0).mean() for k in near])]))
    contained = 0
    for a, pts in enumerate(rec_pts):
        for b, other in enumerate(records):
            if a != b and owner[a] == owner[b]:
                if within(other["points"], pts, CONTAINED_TOL).mean() >= CONTAINED_SHARE:
                    contained += 1
                    break
    uncovered = {UNCOVERED_TOL: 0, CONTAINED_TOL: 0}
    for k, pts in enumerate(line_pts):
        mine = [r["points"] for r, o in zip(records, owner) if o == k]
        for tol in uncovered:
            seen = np.zeros(len(pts), bool)
            for p in mine:
                seen |= within(p, pts, tol)
            uncovered[tol] += int((~seen).sum())
    return {"records": len(records), "per_line": np.bincount(owner, minlength=len(lines)),
            "contained": contained, "uncovered": uncovered[UNCOVERED_TOL],
            "uncovered_3px": uncovered[CONTAINED_TOL], "samples": sum(len(p) for p in line_pts)}


def stitch_by_stages(frags, params=None, mend=None):
    """`stitch` as the module's own stage functions compose it, with one round of joins.

    With `mend`, `mend(kept, candidates, partner, chains, params)` runs between the first chain
    walk and the merge and returns (dropped fragment indices, partner table); the chains are then
    walked again over the fragments it keeps.
    """
    params = params if params is not None else st.StitchParams()
    frags = [f for f in frags if len(f.points) >= 2]
    if not frags:
        return []
    if not params.enabled:
        return [st._result(f.points, f.category_id, f.score, f.cut_ends, params, None, True) for f in frags]
    kept = st.dedup_fragments(frags, params)
    cands = st._join_candidates(kept, params)
    partner = {}
    for _, i, ei, j, ej in cands:
        if (i, ei) not in partner and (j, ej) not in partner:
            partner[(i, ei)], partner[(j, ej)] = (j, ej), (i, ei)
    if mend is not None:
        dropped, partner = mend(kept, cands, partner, st._walk_chains(kept, partner), params)
        index = {}
        for k in range(len(kept)):
            if k not in dropped:
                index[k] = len(index)
        kept = [kept[k] for k in index]
        partner = {(index[a[0]], a[1]): (index[b[0]], b[1]) for a, b in partner.items()}
    records = []
    for chain in st._walk_chains(kept, partner):
        merged, score = st._merge_chain(kept, chain)
        (first, first_rev), (last, last_rev) = chain[0], chain[-1]
        flags = (kept[first].cut_ends[1 if first_rev else 0], kept[last].cut_ends[0 if last_rev else 1])
        records.append(st._result(merged, kept[first].category_id, score, flags, params, None, True))
    return records

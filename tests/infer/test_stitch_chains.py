import math

import numpy as np
import pytest

from tavrel_morlan import geometry as g
from tavrel_morlan.infer import stitch as st
from tavrel_morlan.labelspace import LabelSpace

P = st.StitchParams()


def frag(pts, cid=1, score=0.9, cut=(False, False)):
    return st.Fragment(np.asarray(pts, dtype=float), cid, score, cut_ends=cut)


def arc(cx, cy, r, a0, a1, step_deg=3.0):
    t = np.radians(np.arange(a0, a1 + 1e-9, step_deg))
    return np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], axis=1)


# --- pairing and chain walks -------------------------------------------------------------------

def test_walk_chains_paths_and_orientation():
    # 0 -(end 0 to end 0)- 2 ; 1 alone ; 3 -(end 1 to end 1)- 4
    partner = {(0, 0): (2, 0), (2, 0): (0, 0), (3, 1): (4, 1), (4, 1): (3, 1)}
    assert st._walk_chains([None] * 5, partner) == [
        [(2, True), (0, False)], [(1, False)], [(3, False), (4, True)]]
    assert st._walk_chains([], {}) == []


def test_walk_chains_opens_a_ring_at_the_last_vertex_of_its_lowest_fragment():
    links = [((0, 1), (1, 0)), ((1, 1), (2, 0)), ((2, 1), (3, 0)), ((3, 1), (0, 0))]
    partner = {}
    for a, b in links:
        partner[a], partner[b] = b, a
    assert st._walk_chains([None] * 4, partner) == [[(1, False), (2, False), (3, False), (0, False)]]


def test_stitch_ring_gives_one_record_with_the_open_joints_flags():
    quarters = [arc(500, 500, 300, a, a + 96) for a in (0, 90, 180, 270)]
    frags = [frag(q, cut=(True, True)) for q in quarters]
    out = st.stitch(frags, P)
    assert len(out) == 1 and out[0]["cut_ends"] == (True, True)
    pts = out[0]["points"]
    # the ring is opened where fragment 0 ends: both ends of the record lie near angle 96
    end_angles = np.degrees(np.arctan2(pts[[0, -1], 1] - 500, pts[[0, -1], 0] - 500)) % 360
    np.testing.assert_allclose(sorted(end_angles), [90.0, 96.0], atol=1.5)


def test_pairing_takes_the_cheaper_candidate_for_a_shared_end():
    a = frag([(0, 0), (504, 0)], cut=(False, True), score=0.9)
    near = frag([(472, 2), (976, 2)], cut=(True, False), score=0.8)
    far = frag([(472, 5), (1300, 5)], cut=(True, False), score=0.1)
    costs = st._join_candidates([a, far, near], P)
    assert [c[1:] for c in costs] == [(0, 1, 2, 0), (0, 1, 1, 0)]
    assert costs[0][0] == pytest.approx(4.0) and costs[1][0] > 10.0
    out = st.stitch([a, far, near], st.StitchParams(dp_eps=0))
    assert len(out) == 2
    np.testing.assert_array_equal(out[0]["points"], [[0, 0], [472, 0], [472, 2], [976, 2]])


# --- merging ---------------------------------------------------------------------------------

@pytest.mark.parametrize("s, want", [
    (0.0, [[0, 0]]),
    (5.0, [[0, 0], [3, 4]]),                  # the arc length of vertex 1: not repeated
    (7.5, [[0, 0], [3, 4], [4.5, 6]]),
    (15.0, [[0, 0], [3, 4], [6, 8], [11, 8]]),
])
def test_cut_at(s, want):
    poly = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0], [16.0, 8.0]])
    np.testing.assert_allclose(st._cut_at(poly, s), want)


def test_merge_two_pieces_trims_the_overlap_and_weights_by_untrimmed_length():
    frags = [frag([(0, 0), (504, 0)], score=0.9), frag([(976, 0), (472, 0)], score=0.5)]
    merged, score = st._merge_chain(frags, [(0, False), (1, True)])
    np.testing.assert_array_equal(merged, [[0, 0], [472, 0], [976, 0]])
    assert score == pytest.approx((0.9 * 504 + 0.5 * 504) / 1008)
    np.testing.assert_array_equal(frags[1].points, [[976, 0], [472, 0]])  # inputs untouched


def test_merge_projection_at_the_start_and_at_the_end():
    base = frag([(0, 0), (63, 0)])
    back = frag([(-1, 0), (-50, 0)])   # projects onto s = 0: merged shrinks to its first vertex
    merged, _ = st._merge_chain([base, back], [(0, False), (1, False)])
    np.testing.assert_array_equal(merged, [[0, 0], [-1, 0], [-50, 0]])
    after = frag([(63, 0.5), (100, 0)])  # projects onto the end: nothing is cut
    merged, _ = st._merge_chain([base, after], [(0, False), (1, False)])
    np.testing.assert_array_equal(merged, [[0, 0], [63, 0], [63, 0.5], [100, 0]])
    with pytest.raises(AssertionError):
        st._merge_chain([base], [])


def test_merge_finds_the_nearest_point_far_back_along_a_long_line(monkeypatch):
    # out along y = 0, a long detour, back along y = 5: the last piece begins 0.1 px from the
    # line's first segments and 4.9 px from its last ones, over a thousand segments later
    def run(a, b, n):
        return np.linspace(a, b, n + 1)
    legs = [run((0, 0), (2000, 0), 400), run((2000, 0), (2000, 2000), 400), run((2000, 2000), (20, 2000), 400),
            run((20, 2000), (20, 5), 400), run((20, 5), (0, 5), 4), run((10, 0.1), (10, -300), 10)]
    frags = [frag(leg, score=0.5) for leg in legs]
    chain = [(k, False) for k in range(len(legs))]
    fast = st._merge_chain(frags, chain)
    np.testing.assert_array_equal(fast[0][:3], [(0, 0), (5, 0), (10, 0)])   # cut back to the start
    monkeypatch.setattr(st, "dedupe", lambda p: g.dedupe(p))
    np.testing.assert_array_equal(fast[0], st._merge_chain(frags, chain)[0])


# (pieces, every how many pieces one starts back near the beginning, every how many has a NaN
# vertex): short and long chains (thousands of segments), deep cuts, and segments that are never
# the nearest.
@pytest.mark.parametrize("pieces, back_every, nan_every", [(30, 0, 0), (400, 0, 0), (400, 37, 0), (300, 0, 41),
                                                           (300, 23, 29)])
def test_merge_of_a_long_chain_is_the_same_through_host_geometry(monkeypatch, pieces, back_every, nan_every):
    rng = np.random.default_rng(5)
    frags, chain = [], []
    x = 0.0
    for k in range(pieces):
        start = rng.uniform(0, 100) if back_every and k % back_every == back_every - 1 else x
        xs = np.sort(rng.uniform(start, start + 200, 6))
        pts = np.stack([xs, 20 * np.sin(xs / 150) + rng.normal(0, 0.5, 6)], axis=1)
        if nan_every and k % nan_every == nan_every - 1:
            pts[int(rng.integers(0, 6))] = np.nan
        rev = bool(k % 3 == 1)
        frags.append(frag(pts[::-1] if rev else pts, score=float(rng.uniform())))
        chain.append((k, rev))
        x = max(x, xs[-1] - 40)
    fast = st._merge_chain(frags, chain)
    monkeypatch.setattr(st, "dedupe", lambda p: g.dedupe(p))  # a host function in the loop
    slow = st._merge_chain(frags, chain)
    np.testing.assert_array_equal(fast[0], slow[0])
    assert fast[1] == slow[1] or (math.isnan(fast[1]) and math.isnan(slow[1]))


# --- results -----------------------------------------------------------------------------------

class SpyLabels:
    def __init__(self, n_points):
        self.n_points, self.calls = n_points, []

    def spec(self, cid):
        self.calls.append(cid)
        return type("Spec", (), {"n_points": self.n_points})()


WIGGLE = np.array([[0, 0], [50, 10], [100, 0], [150, 10], [200, 0]], dtype=float)


@pytest.mark.parametrize("labels, flag, points, spec_calls, straightened", [
    (None, True, WIGGLE, 0, False),
    (SpyLabels(2), False, WIGGLE, 0, False),
    (SpyLabels(3), True, WIGGLE, 1, False),
    (SpyLabels(2), True, WIGGLE[[0, -1]], 1, False),   # two vertices are never straightened
    (SpyLabels(2), True, WIGGLE, 1, True),
])
def test_result_straightening_needs_all_four_conditions(monkeypatch, labels, flag, points, spec_calls,
                                                        straightened):
    seen = []
    monkeypatch.setattr(st, "straighten", lambda p: seen.append(p.copy()) or g.straighten(p))
    rec = st._result(points, 2, 0.5, (False, True), P, labels, flag)
    assert list(rec) == ["category_id", "score", "points", "cut_ends"]
    assert (len(labels.calls) if labels else 0) == spec_calls
    assert bool(seen) is straightened and len(rec["points"]) == (2 if straightened else len(points))


def test_result_types_simplification_and_dp_eps_off():
    pts = np.array([[0, 0], [50, 0.5], [100, 0], [100, 0]], dtype=float)
    rec = st._result(pts, np.int64(3), np.float32(0.25), [1, 0], P, None, True)
    assert type(rec["category_id"]) is int and type(rec["score"]) is float
    assert rec["cut_ends"] == (True, False)
    np.testing.assert_array_equal(rec["points"], [[0, 0], [100, 0]])
    rec = st._result(pts, 3, 0.25, (1, 0), st.StitchParams(dp_eps=0), None, True)
    np.testing.assert_array_equal(rec["points"], pts[:3])


@pytest.mark.parametrize("pts, flags, want_pts, want_flags", [
    ([[100, 0], [0, 0]], (True, False), [[0, 0], [100, 0]], (False, True)),
    ([[0, 0], [100, 0]], (True, False), [[0, 0], [100, 0]], (True, False)),
])
def test_result_flags_follow_a_canonical_reversal(pts, flags, want_pts, want_flags):
    rec = st._result(np.array(pts, dtype=float), 1, 0.5, flags, P, None, True)
    np.testing.assert_array_equal(rec["points"], want_pts)
    assert rec["cut_ends"] == want_flags


# --- the entry point ---------------------------------------------------------------------------

def test_stitch_empty_and_short_inputs():
    assert st.stitch([]) == []
    assert st.stitch([frag([(1, 1)]), frag([])]) == []


def test_stitch_single_fragment_and_two_joined():
    one = frag([(0, 0), (50, 0.5), (100, 0)], score=0.7, cut=(False, True))
    [rec] = st.stitch([one])
    assert rec["score"] == pytest.approx(0.7) and rec["cut_ends"] == (False, True)
    np.testing.assert_array_equal(rec["points"], [[0, 0], [100, 0]])
    # the lower index runs right to left and keeps its direction until canonical ordering
    # reverses the record: the flags turn with the points
    a = frag([(976, 3), (472, 3)], score=0.4, cut=(True, True))
    b = frag([(0, 3), (504, 3)], score=0.8, cut=(False, True))
    [rec] = st.stitch([a, b], None)
    np.testing.assert_array_equal(rec["points"], [[0, 3], [976, 3]])
    assert rec["score"] == pytest.approx((0.4 * 504 + 0.8 * 504) / 1008)
    assert rec["cut_ends"] == (False, True)
    merged, _ = st._merge_chain([a, b], [(0, False), (1, True)])
    assert merged[0][0] == 976 and merged[-1][0] == 0


def test_stitch_disabled_returns_every_fragment():
    frags = [frag([(0, 0), (100, 0)], score=1), frag([(0, 0), (100, 0)], score=0.5, cut=(True, False)),
             frag([(5, 5)]), frag([(200, 0), (100, 0.5), (0, 0)], cid=2, cut=(True, False))]
    out = st.stitch(frags, st.StitchParams(enabled=False, dedup_chamfer="never read"))
    assert [r["score"] for r in out] == [1.0, 0.5, 0.9] and type(out[0]["score"]) is float
    assert [r["category_id"] for r in out] == [1, 1, 2]
    assert [r["cut_ends"] for r in out] == [(False, False), (True, False), (False, True)]


def test_stitch_straightens_two_point_categories_only_with_a_labelspace():
    labels = LabelSpace([{"id": 1, "name": "pole", "n_points": 2}, {"id": 2, "name": "road", "n_points": 8}])
    bent = np.array([[0, 0], [100, 6], [200, 0]], dtype=float)
    recs = st.stitch([frag(bent, cid=1), frag(bent + [0, 300], cid=2)], P, labels)
    assert [len(r["points"]) for r in recs] == [2, 3]
    assert len(st.stitch([frag(bent, cid=1)], P, labels, straighten_2pt=False)[0]["points"]) == 3


def test_stitch_errors_of_the_label_space_reach_the_caller():
    with pytest.raises(KeyError):
        st.stitch([frag([(0, 0), (10, 0), (20, 5)], cid=9)], P, LabelSpace([{"id": 1, "name": "a", "n_points": 2}]))


@pytest.mark.parametrize("bend", [0.0, 40.0])
def test_a_long_chain_never_doubles_back_at_its_joints(bend):
    # 44 chips of 512 px with 64 px overlap along a 20k line: the cut point of every joint is the
    # foot of the next piece's start on the merged line, however long that line has grown
    line_x = np.arange(0.0, 19777.0, 8.0)
    line = np.stack([line_x, 100.0 + bend * np.sin(line_x / 3000.0)], axis=1)
    frags = []
    for k in range(44):
        x0, x1 = 448.0 * k, 448.0 * k + 512.0
        part = line[(line[:, 0] >= x0) & (line[:, 0] <= x1)]
        frags.append(frag(part, cut=(k > 0, k < 43)))
    [rec] = st.stitch(frags, st.StitchParams(dp_eps=0))
    assert np.all(np.diff(rec["points"][:, 0]) > 0)
    assert g.frechet_dir_invariant(rec["points"], line, 400) < 2.0
    assert rec["cut_ends"] == (False, False)


@pytest.mark.parametrize("canon, want_flags", [
    (lambda p: np.ascontiguousarray(p[::-1]), (False, True)),   # a replacement that reverses
    (lambda p: p.copy(), (True, False)),                         # one that keeps the order
])
def test_result_flags_follow_a_replaced_canonical_order(monkeypatch, canon, want_flags):
    monkeypatch.setattr(st, "canonicalize", canon)
    rec = st._result(np.array([[0.0, 0.0], [100.0, 0.0]]), 1, 0.5, (True, False), P, None, True)
    assert rec["cut_ends"] == want_flags


def test_each_chain_is_merged_and_made_a_record_before_the_next(monkeypatch):
    # two joined pairs: the merge of the second pair runs after the first pair's record is made
    calls = []
    monkeypatch.setattr(st, "cumulative_length", lambda p: calls.append("merge") or g.cumulative_length(p))

    class Labels:
        def spec(self, cid):
            calls.append("record")
            return type("Spec", (), {"n_points": 2})()

    pairs = []
    for y in (0.0, 300.0):
        pairs += [frag([(0, y), (250, y + 3), (504, y)], cut=(False, True)),
                  frag([(472, y), (700, y + 3), (976, y)], cut=(True, False))]
    out = st.stitch(pairs, st.StitchParams(dp_eps=0), Labels())
    assert len(out) == 2
    runs = [c for k, c in enumerate(calls) if k == 0 or calls[k - 1] != c]
    assert runs == ["merge", "record", "merge", "record"]


def test_inputs_changed_by_the_callers_own_code_during_a_call_are_safe():
    # a fragment-like record whose points property empties the list being stitched
    frags = []

    class Emptying:
        category_id, score, cut_ends = 1, 0.5, (False, False)

        def __init__(self, y):
            self._points = np.array([[0.0, y], [100.0, y]])

        @property
        def points(self):
            frags.clear()
            return self._points

    frags += [Emptying(50.0 * k) for k in range(6)]
    assert len(st.stitch(frags)) == 6

    class Clearing:  # a reversed flag whose truth test empties the chain being merged
        def __bool__(self):
            chain.clear()
            return False

    chain = [(0, Clearing()), (1, False)]
    merged, _ = st._merge_chain([frag([(0, 0), (504, 0)]), frag([(472, 0), (976, 0)])], chain)
    np.testing.assert_array_equal(merged, [[0, 0], [472, 0], [976, 0]])


def test_the_straightening_flag_is_not_asked_without_a_label_space():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("asked")

    [rec] = st.stitch([frag(WIGGLE)], P, None, NoTruth())
    assert len(rec["points"]) == len(WIGGLE)
    with pytest.raises(RuntimeError, match="asked"):
        st.stitch([frag(WIGGLE)], P, SpyLabels(2), NoTruth())

import math

import numpy as np
import pytest

from tavrel_morlan.infer import stitch as st

P = st.StitchParams()


def frag(pts, cid=1, score=0.9, cut=(False, False)):
    return st.Fragment(np.asarray(pts, dtype=float), cid, score, cut_ends=cut)


def seg(x0, x1, y=0.0, **kw):
    return frag([(x0, y), (x1, y)], **kw)


@pytest.fixture
def replace(monkeypatch):
    """Replace a geometry name as stitching sees it."""
    return lambda name, fn: monkeypatch.setattr(st, name, fn)


# --- duplicate removal -------------------------------------------------------------------------

@pytest.mark.parametrize("dedup", [st.dedup_fragments, st._dedup_fragments_all_pairs])
def test_dedup_basic_cases(dedup):
    assert dedup([], P) == []
    one = seg(0, 100)
    assert dedup([one], P)[0] is one
    a, b = seg(0, 100), seg(0, 100)
    assert dedup([a, b], P) == [a]                       # equal keys: the earlier stays
    c = seg(0, 100, cid=2)
    assert dedup([a, c], P) == [a, c]                    # other class: both stay
    beyond = seg(0, 110, score=0.5)                      # runs on 10 px past the kept one
    assert dedup([a, beyond], P) == [a, beyond]
    short_high = seg(20, 60, score=0.99)                 # a short piece never removes a long line
    assert dedup([a, short_high], P) == [a, short_high]
    assert dedup([short_high, a], P) == [short_high, a]


@pytest.mark.parametrize("dedup", [st.dedup_fragments, st._dedup_fragments_all_pairs])
def test_dedup_ties_at_three_decimals_favour_the_longer(dedup):
    short = seg(10, 90, score=0.9004)
    long_ = seg(0, 100, score=0.9001)
    assert dedup([short, long_], P) == [long_]
    assert dedup([seg(10, 90, score=0.9006), long_], P)[0].score == 0.9006  # 0.901 outranks 0.9


def test_dedup_result_keeps_input_order_whatever_the_ranking():
    frags = [seg(0, 100, y=40.0 * k, score=s) for k, s in enumerate([0.2, 0.5, 0.1, 0.6, 0.3, 0.9])]
    dup_of_5 = seg(0, 100, y=200.0, score=0.1)
    out = st.dedup_fragments(frags + [dup_of_5], P)
    assert out == frags


@pytest.mark.parametrize("fake_cover, end_y, dropped", [
    (0.8, 8.0, True),       # coverage at the limit and an end exactly dedup_chamfer away
    (0.7999999, 0.0, False),
    (1.0, 8.000001, False),
])
def test_dedup_limits_are_inclusive(replace, fake_cover, end_y, dropped):
    calls = []

    def coverage(a, b, tol):
        calls.append((a.copy(), b.copy(), tol))
        return fake_cover

    replace("coverage", coverage)
    kept = seg(0, 100)
    cand = frag([(0, end_y), (100, 0)], score=0.5)
    far = seg(0, 100, y=8.0 + 10.0 + 1e-6, score=0.4)    # box gap just over the margin: never compared
    out = st.dedup_fragments([kept, cand, far], P)
    assert [o is cand for o in out].count(True) == (0 if dropped else 1) and out[-1] is far
    assert len(calls) == 1
    a, b, tol = calls[0]
    np.testing.assert_array_equal(a, cand.points)
    np.testing.assert_array_equal(b, kept.points)
    assert tol == 8.0


def test_dedup_compares_boxes_whose_gap_equals_the_margin(replace):
    seen = []
    replace("coverage", lambda a, b, tol: seen.append(1) or 0.0)
    st.dedup_fragments([seg(0, 100), seg(0, 100, y=8.0, score=0.5)], P)
    assert seen == [1]


def test_dedup_nan_score_ranks_last():
    nan_first = seg(0, 100, score=float("nan"))
    finite = seg(0, 100, score=0.1)
    for dedup in (st.dedup_fragments, st._dedup_fragments_all_pairs):
        assert dedup([nan_first, finite], P) == [finite]


def test_dedup_errors_reach_the_caller(replace):
    def boom(a, b, tol):
        raise ZeroDivisionError("from coverage")

    replace("coverage", boom)
    with pytest.raises(ZeroDivisionError, match="from coverage"):
        st.dedup_fragments([seg(0, 100), seg(0, 100)], P)


# --- join candidates ---------------------------------------------------------------------------

def pair(x0, x1, y1=0.0, x2=None, x3=None):
    return [seg(x0, x1, cut=(False, True)), seg(x2, x3, y=y1, cut=(True, False))]


@pytest.mark.parametrize("frags, want", [
    (pair(0, 504, 0.0, 472, 976), [(0.0, 0, 1, 1, 0)]),
    (pair(0, 504, 6.0, 472, 976), [(12.0, 0, 1, 1, 0)]),
    (pair(0, 504, 8.0, 472, 976), [(16.0, 0, 1, 1, 0)]),     # distance equal to dedup_chamfer passes
    (pair(0, 504, 10.0, 472, 976), []),
    (pair(0, 300, 0.0, 310, 600), [(20.0, 0, 1, 1, 0)]),     # gaps beyond the ends
    (pair(0, 300, 0.0, 324, 600), [(48.0, 0, 1, 1, 0)]),     # gap equal to join_dist passes
    (pair(0, 300, 0.0, 330, 600), []),                       # the box test fails
])
def test_join_cost_examples(frags, want):
    for fn in (st._join_candidates, st._join_candidates_all_pairs):
        got = fn(frags, P)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g[1:] == w[1:] and g[0] == pytest.approx(w[0], abs=1e-9)
            assert type(g[1]) is int and type(g[2]) is int


def test_join_angle_limit_is_inclusive():
    a = seg(0, 300, cut=(False, True))
    b = frag([(300, 0), (300 + 200 * math.cos(0.5), 200 * math.sin(0.5))], cut=(True, False))
    r = st._continuation(a.points, b.points, P)
    assert r is not None and r[1] == pytest.approx(math.degrees(0.5))
    exact = st.StitchParams(join_angle_deg=r[1])
    assert st._continuation(a.points, b.points, exact) == r
    assert st._continuation(a.points, b.points, st.StitchParams(join_angle_deg=r[1] - 1e-9)) is None


def test_join_never_pairs_a_fragment_with_itself_or_across_classes():
    assert st._join_candidates([seg(0, 100, cut=(True, True))], P) == []
    a = seg(0, 504, cut=(False, True))
    b = seg(472, 976, cut=(True, False), cid=2)
    assert st._join_candidates([a, b], P) == []
    assert st._join_candidates([seg(0, 100), seg(90, 200)], P) == []


def test_join_equal_costs_keep_pair_order():
    frags = pair(0, 504, 0.0, 472, 976) + pair(0, 504, 0.0, 472, 976)
    for f in frags[2:]:
        f.points = f.points + [0.0, 100.0]
    got = st._join_candidates(frags, P)
    assert [g[1:] for g in got] == [(0, 1, 1, 0), (2, 1, 3, 0)]


def test_join_continuation_mirror_uses_the_other_end():
    # b turns away right after the overlap: its direction at the projection point still agrees
    a = seg(0, 504, cut=(False, True))
    b = frag([(472, 0), (520, 0), (520, 300)], cut=(True, False))
    got = st._join_candidates([a, b], P)
    assert [g[1:] for g in got] == [(0, 1, 1, 0)]


def test_join_nan_cost_sorts_last(replace):
    from tavrel_morlan import geometry as g

    def resample_dense(pts, n):
        out = g.resample_dense(pts, n)
        if pts[0, 0] == 472.0 and pts[0, 1] == 0.0:   # fragment 1 forwards: a NaN sample inside
            out[3] = np.nan
        return out

    replace("resample_dense", resample_dense)
    frags = pair(0, 504, 0.0, 472, 976) + pair(0, 504, 100.0, 472, 976)
    frags[2].points = frags[2].points + [0.0, 100.0]
    for fn in (st._join_candidates, st._join_candidates_all_pairs):
        got = fn(frags, P)
        assert [c[1:] for c in got] == [(2, 1, 3, 0), (0, 1, 1, 0)]
        assert got[0][0] == pytest.approx(0.0, abs=1e-9) and math.isnan(got[1][0])


@pytest.mark.parametrize("call", [
    lambda: st.dedup_fragments([seg(0, 10), frag(np.zeros((0, 2)))], P),
    lambda: st._join_candidates([frag(np.zeros((0, 2)))], P),
    lambda: st._nearest_on_polyline(np.array([0.0, 0.0]), np.zeros((0, 2))),
])
def test_fragments_without_vertices_are_a_clear_error(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("long_score, short_score, short_dropped", [
    (0.0625, 0.062, True),     # an exact half goes to the even multiple: tie, the longer ranks first
    (0.0625, 0.063, False),    # the short piece outranks the line and cannot remove it
    (0.1875, 0.188, True),
    (0.0015, 0.002, True),     # 0.0015 is a little above the half as a binary fraction
])
def test_dedup_ranks_by_the_score_taken_to_three_decimals(long_score, short_score, short_dropped):
    line = seg(0, 100, score=long_score)
    piece = seg(10, 90, score=short_score)
    for dedup in (st.dedup_fragments, st._dedup_fragments_all_pairs):
        out = dedup([piece, line], P)
        assert (len(out) == 1) is short_dropped and out[-1] is line


@pytest.mark.parametrize("frags, stage, want", [
    ([seg(0, 100)], st.dedup_fragments, ["arc_length", "bbox"]),            # nothing to compare
    ([seg(0, 100), seg(0, 50, y=300.0)], st.dedup_fragments, ["arc_length", "bbox"] * 2),
    ([seg(0, 100), seg(0, 50, cut=(True, False))], st._join_candidates, ["bbox"] * 2),  # one cut end
])
def test_replaced_lengths_and_boxes_see_every_fragment(replace, frags, stage, want):
    from tavrel_morlan import geometry as g

    calls = []
    for name in ("arc_length", "bbox"):
        replace(name, lambda p, _n=name, _f=getattr(g, name): calls.append(_n) or _f(p))
    stage(frags, P)
    assert calls == want

    def boom(p):
        raise OverflowError("from bbox")

    replace("bbox", boom)
    with pytest.raises(OverflowError, match="from bbox"):
        stage(frags, P)

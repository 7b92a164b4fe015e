import pickle

import numpy as np
import pytest

from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.labelspace import LabelSpace
import sigint
from polyeval_lines import G, P, hline

LS = LabelSpace([{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "river", "n_points": 8}])


def state(ev):
    return {k: v for k, v in vars(ev).items() if k != "labelspace"}


def records(ev, c, t):
    return ev._scores[(c, t)], ev._tps[(c, t)], ev._tp_dist[(c, t)]


def test_defaults():
    ev = pe.PolyevalEvaluator(LS)
    assert ev.thresholds == (5.0, 10.0, 20.0) and ev.unit == "px" and ev.n_samples == 100
    assert ev.score_thresh == 0.3 and ev.frechet_samples == 100 and ev.middle_threshold == 10.0
    assert ev.class_ids == [1, 2] and ev.n_images == 0
    assert ev.n_gt == {1: 0, 2: 0} and ev.n_pred == {1: 0, 2: 0} and ev.n_gt is not ev.n_pred
    assert list(ev._scores) == [(c, t) for c in (1, 2) for t in (5.0, 10.0, 20.0)]
    assert ev._endpoint == {1: [], 2: []} and ev._frechet == {1: [], 2: []}


@pytest.mark.parametrize("thresholds, stored, middle", [
    ([20, 5, 10], (5.0, 10.0, 20.0), 10.0),
    ((7,), (7.0,), 7.0),
    ((5.0, 10.0), (5.0, 10.0), 10.0),
    (["4", 1, 3, 2], (1.0, 2.0, 3.0, 4.0), 3.0),
    (np.array([20.0, 5.0, 10.0]), (5.0, 10.0, 20.0), 10.0),
    ((t for t in (3, 1)), (1.0, 3.0), 3.0),
    ((1, 3, 2.5), (1.0, 2.5, 3.0), 2.5),
])
def test_thresholds_are_sorted_floats(thresholds, stored, middle):
    ev = pe.PolyevalEvaluator(LS, thresholds)
    assert ev.thresholds == stored and all(type(t) is float for t in ev.thresholds)
    assert ev.middle_threshold == middle


def test_other_options():
    ev = pe.PolyevalEvaluator(LS, unit="m", n_samples="20", score_thresh=1, frechet_samples=7.9)
    assert (ev.unit, ev.n_samples, ev.score_thresh, ev.frechet_samples) == ("m", 20, 1.0, 7)
    assert pe.PolyevalEvaluator(LS, n_samples=30).frechet_samples == 30


@pytest.mark.parametrize("kwargs, message", [
    ({"unit": "metres"}, "unit must be 'px' or 'm', got 'metres'"),
    ({"unit": "PX"}, "unit must be 'px' or 'm', got 'PX'"),
    ({"unit": None}, "unit must be 'px' or 'm', got None"),
    ({"unit": "km", "thresholds": []}, "unit must be 'px' or 'm', got 'km'"),  # unit checked first
    ({"thresholds": []}, "at least one threshold is required"),
    ({"thresholds": None}, "at least one threshold is required"),
    ({"thresholds": 0}, "at least one threshold is required"),  # false, though not iterable
    ({"thresholds": np.array([])}, "at least one threshold is required"),
    ({"thresholds": (t for t in ())}, "at least one threshold is required"),
    # equal thresholds would share one record key and count each match twice
    ({"thresholds": (5.0, 5.0)}, "thresholds must be distinct, got 5.0 more than once"),
    ({"thresholds": (20, "5", 10, 5.0)}, "thresholds must be distinct, got 5.0 more than once"),
    ({"thresholds": (0.0, -0.0)}, "thresholds must be distinct, got 0.0 more than once"),
    ({"score_thresh": float("nan")}, "score_thresh must be a number, got nan"),
    ({"score_thresh": "nan"}, "score_thresh must be a number, got nan"),
])
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        pe.PolyevalEvaluator(LS, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("px, text", [(0, "0.0"), (-2, "-2.0"), (float("inf"), "inf"), (float("nan"), "nan")])
def test_bad_scale_leaves_the_evaluator_unchanged(px, text):
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(0)], [G(0)])
    before = pickle.dumps(state(ev))
    with pytest.raises(ValueError) as e:
        ev.add_image(1, [P(0)], [G(0)], px_to_unit=px)
    assert str(e.value) == "px_to_unit must be a positive finite scale, got " + text
    assert pickle.dumps(state(ev)) == before


def test_conversion_error_leaves_the_evaluator_unchanged():
    ev = pe.PolyevalEvaluator(LS)
    with pytest.raises(AttributeError):
        ev.add_image(0, [P(0)], [{"points": [], "category_id": 1}])
    assert ev.n_images == 0 and ev.n_pred == {1: 0, 2: 0}
    # the inputs convert before the scale is looked at
    with pytest.raises(AttributeError):
        ev.add_image(0, [{}], [], px_to_unit=None)
    with pytest.raises(TypeError):
        ev.add_image(0, [P(0)], [], px_to_unit=None)
    assert ev.n_images == 0


def test_counting_and_dropping():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image("img", [], [])
    assert ev.n_images == 1 and all(not v for v in ev._scores.values())
    ev.add_image(1, [P(0, cid=9), pe.PredLine([], 1, 0.5)],
                 [G(0, cid=2), G(3, cid=2, crowd=True), pe.GTLine([], 2), pe.GTLine([], 1, True), G(0, cid=9)])
    assert ev.n_gt == {1: 0, 2: 1} and ev.n_pred == {1: 1, 2: 0}
    # the vertex-less prediction is a false positive at every threshold, never ignored
    for t in ev.thresholds:
        assert records(ev, 1, t) == ([0.5], [False], [])
        assert records(ev, 2, t) == ([], [], [])


def test_distance_equal_to_the_threshold_matches_and_thresholds_are_independent():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(5.0), P(7.0, 0.8, x0=100, x1=140)], [G(0.0), G(0.0, x0=100, x1=140)])
    assert records(ev, 1, 5.0) == ([0.9, 0.8], [True, False], [5.0])
    assert records(ev, 1, 10.0) == ([0.9, 0.8], [True, True], [5.0, 7.0])
    assert records(ev, 1, 20.0)[1] == [True, True]


def test_ties_take_the_lowest_index_and_the_earlier_prediction():
    ev = pe.PolyevalEvaluator(LS, thresholds=(4.0,))
    # the first prediction is 3 from both lines; only the second line is within 4 of the second
    # prediction, so both match only if the first prediction took the first line
    ev.add_image(0, [P(0.0, 0.9), P(6.0, 0.5)], [G(-3.0), G(3.0)])
    assert records(ev, 1, 4.0) == ([0.9, 0.5], [True, True], [3.0, 3.0])
    # equal scores: the prediction passed first gets the line, the other finds nothing
    ev.reset()
    ev.add_image(0, [P(2.0, 0.7), P(1.0, 0.7)], [G(0.0)])
    assert records(ev, 1, 4.0) == ([0.7, 0.7], [True, False], [2.0])
    # scores are processed in descending order, NaN last
    ev.reset()
    ev.add_image(0, [P(2.0, float("nan")), P(1.0, 0.1), P(3.0, 0.2)], [G(0.0)])
    s, tp, d = records(ev, 1, 4.0)
    assert s[:2] == [0.2, 0.1] and np.isnan(s[2]) and tp == [True, False, False] and d == [3.0]


def test_crowd_lines_excuse_predictions_and_never_count():
    ev = pe.PolyevalEvaluator(LS, thresholds=(4.0,))
    ev.add_image(0, [P(1.0, 0.9), P(2.0, 0.8), P(30.0, 0.7)],
                 [G(0.0), G(3.0, crowd=True)])
    # the second prediction's line is taken and a crowd line is near: ignored; the third is far
    assert records(ev, 1, 4.0) == ([0.9, 0.7], [True, False], [1.0])
    assert ev.n_gt[1] == 1 and ev.n_pred[1] == 3
    assert ev.stats(1, 4) == {"n_gt": 1, "n_pred": 3, "n_tp": 1, "n_fp": 1}
    # with no ground truth at all, a prediction near a crowd line leaves no record
    ev.reset()
    ev.add_image(0, [P(1.0)], [G(0.0, crowd=True)])
    assert records(ev, 1, 4.0) == ([], [], []) and ev.n_pred[1] == 1


def test_quality_is_recorded_at_the_middle_threshold_only():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(4.0), P(15.0, 0.5, x0=100, x1=140)], [G(0.0), G(0.0, x0=100, x1=140)])
    # matched at 5, 10 and 20, and one pair matched only at 20
    assert ev._endpoint[1] == [4.0] and ev._frechet[1] == [4.0]
    assert len(ev._tp_dist[(1, 20.0)]) == 2


def test_scale_converts_distances_into_the_unit():
    ev = pe.PolyevalEvaluator(LS, unit="m")
    ev.add_image(0, [P(10.0)], [G(0.0)], px_to_unit=0.5)
    assert records(ev, 1, 5.0) == ([0.9], [True], [5.0])
    assert ev._endpoint[1] == [5.0] and ev._frechet[1] == [5.0]


def test_reversed_lines_match_the_same_way():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [pe.PredLine(hline(3.0)[::-1], 1, 0.9)], [G(0.0)])
    assert records(ev, 1, 5.0)[1] == [True]
    assert ev._endpoint[1] == [3.0]


def random_image(rng, n_pred=12, n_gt=6):
    gts = []
    for _ in range(n_gt):
        start = rng.uniform(0, 300, 2)
        pts = start + np.cumsum(rng.normal(0, 15, (int(rng.integers(1, 6)), 2)), axis=0)
        gts.append(pe.GTLine(pts, int(rng.integers(1, 3)), bool(rng.random() < 0.2)))
    preds = []
    for _ in range(n_pred):
        if gts and rng.random() < 0.7:
            g = gts[int(rng.integers(len(gts)))]
            pts = g.points + rng.normal(0, 4, g.points.shape)
        else:
            pts = rng.uniform(0, 300, (int(rng.integers(0, 4)), 2))
        preds.append(pe.PredLine(pts, int(rng.integers(1, 3)), float(np.round(rng.random(), 1))))
    return preds, gts


def test_internal_distance_pruning_changes_nothing(monkeypatch):
    rng = np.random.default_rng(11)
    images = [random_image(rng) for _ in range(15)]
    fast = pe.PolyevalEvaluator(LS, n_samples=20)
    for k, (p, g) in enumerate(images):
        fast.add_image(k, p, g, px_to_unit=0.7)
    native = pe.chamfer_matrix
    calls = []

    def plain(a, b):  # the public kernel, without any skipping
        calls.append(1)
        return native(a, b)

    monkeypatch.setattr(pe, "chamfer_matrix", plain)
    slow = pe.PolyevalEvaluator(LS, n_samples=20)
    for k, (p, g) in enumerate(images):
        slow.add_image(k, p, g, px_to_unit=0.7)
    assert calls and pickle.dumps(state(slow)) == pickle.dumps(state(fast))


def awkward_image(rng, n=10):
    """Integer vertices, copies, reversals, single and repeated vertices, lines exactly a
    threshold apart, a line with a NaN: ties and degenerate cases for the matching."""
    gts = []
    for k in range(n // 2):
        m = int(rng.integers(1, 6))
        pts = rng.integers(0, 40, (m, 2)).astype(float)
        if k % 4 == 1:
            pts = np.repeat(pts, 2, axis=0)
        gts.append(pe.GTLine(pts, int(rng.integers(1, 3)), bool(rng.random() < 0.2)))
    gts += [G(0.0), G(500.0, x0=500.0, x1=540.0)]
    # At the thresholds, with equal scores; the last one alone at the largest threshold (scaled
    # by 0.5), where nothing may be skipped.
    preds = [P(5.0, score=0.5), P(10.0, score=0.5), P(0.0, score=0.5), P(540.0, score=0.5, x0=500.0, x1=540.0)]
    for _ in range(n):
        g = gts[int(rng.integers(len(gts)))]
        pts = g.points + rng.integers(-2, 3, g.points.shape)
        if rng.random() < 0.4:
            pts = pts[::-1]
        if rng.random() < 0.1:
            pts = pts[:1]
        preds.append(pe.PredLine(pts, g.category_id, float(rng.integers(0, 3)) / 2))
    bad = rng.normal(0, 5, (3, 2)).cumsum(0) + 20
    bad[1, 0] = np.nan
    preds.append(pe.PredLine(bad, 1, 0.7))
    return preds, gts


def test_internal_distance_pruning_changes_nothing_on_ties_and_degenerate_lines(monkeypatch):
    rng = np.random.default_rng(12)
    images = [awkward_image(rng) for _ in range(12)]
    evaluators = []
    for replaced in (False, True):
        if replaced:
            native = pe.chamfer_matrix
            monkeypatch.setattr(pe, "chamfer_matrix", lambda a, b: native(a, b))
        ev = pe.PolyevalEvaluator(LS, n_samples=16)
        for k, (p, g) in enumerate(images):
            ev.add_image(k, p, g, px_to_unit=0.5 + k % 2)
        evaluators.append(state(ev))
    assert sum(map(len, evaluators[0]["_frechet"].values())) > 10
    assert pickle.dumps(evaluators[0]) == pickle.dumps(evaluators[1])


@pytest.mark.parametrize("n_samples, frechet_samples", [(16, None), (16, 16), (16, 7), (1, None), (2, None)])
def test_frechet_from_the_evaluators_samples_equals_a_fresh_resampling(n_samples, frechet_samples):
    # The evaluator hands its own resampled lines to the Frechet distance where they are the
    # ones it would make; an override of the quality step always goes the plain way.
    class Plain(pe.PolyevalEvaluator):
        def _record_tp_quality(self, c, pred_pts, gt_pts, px_to_unit):
            super()._record_tp_quality(c, pred_pts, gt_pts, px_to_unit)

    rng = np.random.default_rng(n_samples * 10 + (frechet_samples or 0))
    images = [awkward_image(rng) for _ in range(8)] + [random_image(rng) for _ in range(8)]
    fast = pe.PolyevalEvaluator(LS, n_samples=n_samples, frechet_samples=frechet_samples)
    plain = Plain(LS, n_samples=n_samples, frechet_samples=frechet_samples)
    for k, (p, g) in enumerate(images):
        fast.add_image(k, p, g, px_to_unit=0.25)
        plain.add_image(k, p, g, px_to_unit=0.25)
    assert sum(map(len, fast._frechet.values())) > 10
    assert pickle.dumps(state(fast)) == pickle.dumps(state(plain))


def test_pickling_and_reset_mid_run():
    rng = np.random.default_rng(5)
    images = [random_image(rng) for _ in range(6)]
    whole = pe.PolyevalEvaluator(LS)
    half = pe.PolyevalEvaluator(LS)
    for k, (p, g) in enumerate(images):
        whole.add_image(k, p, g)
        if k == 2:
            half = pickle.loads(pickle.dumps(half))
        half.add_image(k, p, g)
    assert type(half) is pe.PolyevalEvaluator
    assert pickle.dumps(state(half)) == pickle.dumps(state(whole))
    whole.reset()
    assert pickle.dumps(state(whole)) == pickle.dumps(state(pe.PolyevalEvaluator(LS)))


def test_a_replaced_kernel_sees_every_pair_of_stacks(monkeypatch):
    native = pe.chamfer_matrix
    shapes = []

    def spy(a, b):
        shapes.append((a.shape, b.shape))
        return native(a, b)

    monkeypatch.setattr(pe, "chamfer_matrix", spy)
    ev = pe.PolyevalEvaluator(LS, n_samples=9)
    ev.add_image(0, [P(0.0), pe.PredLine([], 1, 0.5)], [])  # no ground truth: empty sides too
    assert shapes == [((1, 9, 2), (0, 9, 2)), ((1, 9, 2), (0, 9, 2))]
    assert records(ev, 1, 5.0) == ([0.9, 0.5], [False, False], [])


def test_overrides_and_replaced_geometry_are_honoured(monkeypatch):
    seen = []

    class Recording(pe.PolyevalEvaluator):
        def _record_tp_quality(self, c, pred_pts, gt_pts, px_to_unit):
            seen.append((c, len(pred_pts), len(gt_pts), px_to_unit))

    ev = Recording(LS)
    ev.add_image(0, [P(1.0)], [G(0.0)], px_to_unit=2)
    assert seen == [(1, 2, 2, 2.0)] and ev._endpoint[1] == []

    monkeypatch.setattr(pe, "endpoint_error", lambda a, b: 1.5)
    monkeypatch.setattr(pe, "frechet_dir_invariant", lambda a, b, n_samples: float(n_samples))
    ev = pe.PolyevalEvaluator(LS, frechet_samples=9)
    ev.add_image(0, [P(1.0)], [G(0.0)], px_to_unit=2)
    assert ev._endpoint[1] == [3.0] and ev._frechet[1] == [18.0]


def test_a_late_failure_keeps_what_was_done(monkeypatch):
    def broken(a, b, n_samples):
        raise RuntimeError("frechet failed")

    monkeypatch.setattr(pe, "frechet_dir_invariant", broken)
    ev = pe.PolyevalEvaluator(LS)
    with pytest.raises(RuntimeError, match="frechet failed"):
        ev.add_image(0, [P(1.0)], [G(0.0), G(0.0, cid=2)])
    assert ev.n_images == 1 and ev.n_gt == {1: 1, 2: 0}
    assert ev._endpoint[1] == [1.0] and ev._frechet[1] == []


class _MatchesThenStops(pe.PolyevalEvaluator):
    """Matches the first class of every image, then is interrupted at the second's."""

    def _match_class(self, c, pc, gc, cc, px_to_unit):
        if c == 2 and self.n_images == 2:
            raise KeyboardInterrupt
        super()._match_class(c, pc, gc, cc, px_to_unit)


def _stopping_frechet(calls):
    def frechet(a, b, n_samples):
        calls.append(1)
        if len(calls) == 2:  # the second image's first true positive at the middle threshold
            raise KeyboardInterrupt
        return 1.0
    return frechet


@pytest.mark.parametrize("stopped_in", ["replaced geometry", "overridden _match_class"])
def test_an_interrupt_raised_in_host_code_undoes_the_image(monkeypatch, stopped_in):
    # Either way the second image's counters and first records are in when it is stopped.
    calls = []
    if stopped_in == "replaced geometry":
        monkeypatch.setattr(pe, "frechet_dir_invariant", _stopping_frechet(calls))
        ev = pe.PolyevalEvaluator(LS)
    else:
        ev = _MatchesThenStops(LS)
    ev.add_image(0, [P(1.0), P(50.0, cid=2)], [G(0.0), G(80.0, cid=2)])
    before = pickle.dumps(state(ev))
    with pytest.raises(KeyboardInterrupt):
        ev.add_image(1, [P(1.0), P(1.0, cid=2), P(9.0, cid=2)], [G(0.0), G(0.0, cid=2), G(70.0)])
    assert pickle.dumps(state(ev)) == before


CTRL_C_POLYEVAL = """
import numpy as np
from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.labelspace import LabelSpace

rng = np.random.default_rng(0)
walks = lambda k: rng.uniform(0, 100, (k, 1, 2)) + np.cumsum(rng.normal(0, 3, (k, 5, 2)), axis=1)
preds = [pe.PredLine(w, 1, float(s)) for w, s in zip(walks(2000), rng.random(2000))]
gts = [pe.GTLine(w, 1) for w in walks(2000)]
ev = pe.PolyevalEvaluator(LabelSpace([{"id": 1, "name": "road", "n_points": 8}]), n_samples=400)
ev.add_image(0, preds[:20], gts[:20])
report(lambda: ev.add_image(1, preds, gts), lambda: vars(ev))
stack = pe.dense_stack([p.points for p in preds], 400)
report(lambda: pe.chamfer_matrix(stack, stack), lambda: None)
"""


def test_ctrl_c_stops_long_calls_and_leaves_the_evaluator_as_it_was():
    # Each call would run for many seconds: 2000 x 2000 overlapping lines of 400 samples.
    assert sigint.outcomes(CTRL_C_POLYEVAL, 2) == ["stopped unchanged"] * 2


def test_a_replaced_dense_stack_makes_every_side(monkeypatch):
    native = pe.dense_stack
    seen = []

    def spy(lines, n_samples):
        seen.append((len(lines), n_samples))
        return native(lines, n_samples)

    monkeypatch.setattr(pe, "dense_stack", spy)
    ev = pe.PolyevalEvaluator(LS, n_samples=9)
    ev.add_image(0, [P(1.0), P(3.0, cid=2)], [G(0.0), G(0.0, crowd=True)])
    assert seen == [(1, 9), (1, 9), (1, 9), (1, 9), (0, 9), (0, 9)]
    assert records(ev, 1, 5.0) == ([0.9], [True], [1.0]) and ev._frechet[1] == [1.0]

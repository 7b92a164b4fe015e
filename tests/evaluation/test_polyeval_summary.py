import math

import numpy as np
import pytest

from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.labelspace import LabelSpace
from polyeval_lines import G, P, hline

LS = LabelSpace([{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "river", "n_points": 8}])
QUALITY = ["chamfer_tp_mean", "endpoint_err", "endpoint_err_median", "frechet_mean", "frechet_median"]


class Spec:
    def __init__(self, id, name):
        self.id, self.name = id, name


class Names:
    """A label space with arbitrary names, counting its spec calls."""

    def __init__(self, names):
        self.classes = [Spec(i + 1, n) for i, n in enumerate(names)]
        self.calls = 0

    def spec(self, c):
        self.calls += 1
        return self.classes[c - 1]


def same(a, b):
    return list(a) == list(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a.values(), b.values()))


def test_fresh_evaluator_key_order_and_values():
    s = pe.PolyevalEvaluator(LS).summarize()
    assert list(s) == [
        "mAP", "mAP@5", "mAP@10", "mAP@20",
        "AP/road", "AP/road@5", "AP/road@10", "AP/road@20",
        "AP/river", "AP/river@5", "AP/river@10", "AP/river@20",
        "AR@5", "AR@10", "AR@20",
        "precision@5", "recall@5", "f1@5", "precision@10", "recall@10", "f1@10",
        "precision@20", "recall@20", "f1@20",
        *QUALITY,
        "counts/gt/road", "counts/pred/road", "counts/gt/river", "counts/pred/river", "counts/images",
    ]
    assert all(type(v) is float for v in s.values())
    counts = [k for k in s if k.startswith("counts/")]
    assert all(s[k] == 0.0 for k in counts)
    assert all(math.isnan(v) for k, v in s.items() if k not in counts)


@pytest.mark.parametrize("K, thresholds", [(1, (5.0,)), (3, (0.5, 5.0)), (4, (1, 2, 3, 4))])
def test_key_count(K, thresholds):
    ev = pe.PolyevalEvaluator(Names([f"c{i}" for i in range(K)]), thresholds)
    T = len(thresholds)
    assert len(ev.summarize()) == 7 + 5 * T + K * (T + 3)
    assert "mAP@0.5" in ev.summarize() or 0.5 not in thresholds


def test_a_worked_image():
    ev = pe.PolyevalEvaluator(LS, score_thresh=0.5)
    ev.add_image(0, [P(1.0, 0.9), P(8.0, 0.5, x0=100, x1=140), P(2.0, 0.4, x0=200, x1=240), P(0.0, 0.8, cid=2)],
                 [G(0.0), G(0.0, x0=100, x1=140), G(0.0, x0=200, x1=240), G(50.0, x0=300, x1=340)])
    s = ev.summarize()
    # road: 4 GT; at 5: TP(0.9), FP(0.5), TP(0.4); at 10 and 20 all three TP
    ap5 = pe.interpolated_ap(*pe.pr_curve([0.9, 0.5, 0.4], [True, False, True], 4))
    ap10 = pe.interpolated_ap(*pe.pr_curve([0.9, 0.5, 0.4], [True, True, True], 4))
    assert s["AP/road@5"] == ap5 and s["AP/road@10"] == s["AP/road@20"] == ap10
    assert s["AP/road"] == pe._nanmean([ap5, ap10, ap10])
    # river has predictions but no GT: NaN AP, left out of the means, FP in the pooled keys
    assert math.isnan(s["AP/river"]) and math.isnan(s["AP/river@10"])
    assert s["mAP"] == s["AP/road"] and s["mAP@5"] == ap5
    assert s["AR@5"] == 0.5 and s["AR@10"] == 0.75
    # pooled at score >= 0.5: road TP(0.9) + FP(0.5) at 5 / 2 TP at 10; river FP(0.8)
    assert (s["precision@5"], s["recall@5"]) == (1 / 3, 1 / 4)
    assert (s["precision@10"], s["recall@10"]) == (2 / 3, 2 / 4)
    assert s["f1@10"] == 2 * (2 / 3) * 0.5 / (2 / 3 + 0.5)
    # quality at the middle threshold: the three road pairs
    assert s["chamfer_tp_mean"] == pe._nanmean([1.0, 8.0, 2.0])
    assert s["endpoint_err_median"] == 2.0 and s["frechet_median"] == 2.0
    assert (s["counts/gt/road"], s["counts/pred/road"], s["counts/gt/river"], s["counts/pred/river"]) == (4, 3, 0, 1)
    assert s["counts/images"] == 1.0


def test_gt_without_predictions_lowers_the_means():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(0.0)], [G(0.0), G(0.0, cid=2)])
    s = ev.summarize()
    assert s["AP/road"] == 1.0 and s["AP/river"] == 0.0 and s["AR@5"] == 0.5
    assert s["mAP"] == 0.5 and s["recall@5"] == 0.5 and s["precision@5"] == 1.0


def test_no_true_positive_at_the_middle_threshold():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(15.0)], [G(0.0)])
    s = ev.summarize()
    assert s["AP/road@20"] == 1.0 and s["AP/road@10"] == 0.0
    assert all(math.isnan(s[k]) for k in QUALITY)


def test_score_threshold_is_inclusive():
    ev = pe.PolyevalEvaluator(LS, score_thresh=0.5)
    ev.add_image(0, [P(0.0, 0.5), P(0.0, np.nextafter(0.5, 0), x0=100, x1=140)],
                 [G(0.0), G(0.0, x0=100, x1=140)])
    s = ev.summarize()
    assert s["recall@5"] == 0.5 and s["precision@5"] == 1.0 and s["AR@5"] == 1.0


def test_a_nan_score_threshold_set_later_is_refused_by_the_summary():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(0.0)], [G(0.0)])
    ev.score_thresh = float("nan")
    with pytest.raises(ValueError, match="^score_thresh must be a number, got nan$"):
        ev.summarize()


def test_summaries_only_read():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(3.0), P(60.0, 0.2)], [G(0.0)])
    a = ev.summarize()
    b = ev.summarize()
    assert a is not b and same(a, b)
    ev.add_image(1, [P(3.0)], [G(0.0)])
    assert ev.summarize()["counts/images"] == 2.0


def test_names_are_printed_and_equal_names_share_keys():
    ls = Names(["lane", 7, "lane"])
    ev = pe.PolyevalEvaluator(ls)
    ev.add_image(0, [P(0.0, cid=1), P(0.0, cid=3)], [G(0.0, cid=1), G(0.0, cid=2), G(0.0, cid=3)])
    s = ev.summarize()
    assert ls.calls == 6  # twice per class
    assert "AP/7@10" in s and "counts/gt/7" in s
    assert len(s) == 7 + 5 * 3 + 3 * (3 + 3) - 6
    assert list(s).index("AP/lane") < list(s).index("AP/7")


def test_errors_of_the_label_space_reach_the_caller():
    class Broken(Names):
        def spec(self, c):
            raise LookupError(c)

    ev = pe.PolyevalEvaluator(Broken(["a"]))
    with pytest.raises(LookupError):
        ev.summarize()


def test_stats():
    ev = pe.PolyevalEvaluator(LS)
    ev.add_image(0, [P(7.0), P(0.0, 0.1)], [G(0.0)])
    assert ev.stats(1, 10) == ev.stats(1, 10.0) == {"n_gt": 1, "n_pred": 2, "n_tp": 1, "n_fp": 1}
    assert list(ev.stats(1, 5)) == ["n_gt", "n_pred", "n_tp", "n_fp"]
    assert ev.stats(2, 20) == {"n_gt": 0, "n_pred": 0, "n_tp": 0, "n_fp": 0}
    for c, t in [(1, 7.0), (3, 10.0)]:
        with pytest.raises(KeyError) as e:
            ev.stats(c, t)
        assert e.value.args == ((c, t),)


def test_replaced_summary_helpers_are_used(monkeypatch):
    monkeypatch.setattr(pe, "format_threshold", lambda t: f"<{t}>")
    monkeypatch.setattr(pe, "_nanmean", lambda v: -1.0)
    s = pe.PolyevalEvaluator(LS, thresholds=(2.0,)).summarize()
    assert "mAP@<2.0>" in s and s["mAP"] == -1.0


def test_replaced_curve_and_count_helpers_are_used(monkeypatch):
    ev = pe.PolyevalEvaluator(LS, thresholds=(5.0,))
    ev.add_image(0, [P(1.0), P(30.0, 0.5)], [G(0.0)])
    want = ev.summarize()
    native = pe.pr_curve
    curves = []

    def spy(scores, tps, n_gt):
        curves.append((scores.tolist(), tps.tolist(), n_gt))
        return native(scores, tps, n_gt)

    monkeypatch.setattr(pe, "pr_curve", spy)
    assert same(ev.summarize(), want) and curves == [([0.9, 0.5], [True, False], 1)]
    monkeypatch.setattr(pe, "interpolated_ap", lambda precision, recall: 0.125)
    monkeypatch.setattr(pe, "_nanmedian", lambda v: -2.0)
    monkeypatch.setattr(pe, "_prf", lambda tp, fp, n_gt: (tp, fp, n_gt + 1))
    s = ev.summarize()
    assert s["AP/road@5"] == 0.125 and s["endpoint_err_median"] == s["frechet_median"] == -2.0
    assert (s["precision@5"], s["recall@5"], s["f1@5"]) == (1.0, 1.0, 2.0)

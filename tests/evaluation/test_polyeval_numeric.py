import numpy as np
import pytest

from tavrel_morlan import geometry
from tavrel_morlan.evaluation import polyeval as pe

NAN = float("nan")


def ref_chamfer(a, b):
    """The NumPy formulation: one vectorised step per line of a."""
    out = np.zeros((len(a), len(b)))
    if len(a) == 0 or len(b) == 0:
        return out
    for i in range(len(a)):
        diff = a[i][None, :, None, :] - b[:, None, :, :]
        d = np.sqrt((diff ** 2).sum(-1))
        out[i] = 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))
    return out


def test_dense_stack_shapes_and_resampler_calls(monkeypatch):
    empty = pe.dense_stack([], 100)
    assert empty.shape == (0, 100, 2) and empty.dtype == np.float64
    lines = [np.array([[0.0, 0.0], [10.0, 0.0]]), np.array([[5.0, 5.0]]), [[0, 0], [0, 3], [4, 3]]]
    s = pe.dense_stack(lines, 7)
    assert s.shape == (3, 7, 2) and s.dtype == np.float64
    for k, line in enumerate(lines):
        np.testing.assert_array_equal(s[k], geometry.resample_dense(np.asarray(line, float), 7))

    calls = []

    def fake(line, n):
        calls.append(n)
        return np.zeros((n, 2), np.float32)

    monkeypatch.setattr(pe, "resample_dense", fake)
    assert pe.dense_stack([], 4).shape == (0, 4, 2) and calls == []
    out = pe.dense_stack(lines[:2], 4)
    assert calls == [4, 4] and out.dtype == np.float64 and out.shape == (2, 4, 2)


def test_dense_stack_unequal_shapes_raise(monkeypatch):
    monkeypatch.setattr(pe, "resample_dense", lambda line, n: np.zeros((len(line), 2)))
    with pytest.raises(ValueError):
        pe.dense_stack([[[0, 0]], [[0, 0], [1, 1]]], 3)


@pytest.mark.parametrize("a, b, want", [
    ([[[0, 0], [1, 0], [2, 0]]], [[[0, 1], [1, 1], [2, 1]]], 1.0),
    ([[[0, 0], [1, 0], [2, 0]]], [[[0, 0], [0, 0], [0, 0]]], 0.5),
    ([[[0, 0], [1, 0], [2, 0]]], [[[2, 0], [1, 0], [0, 0]]], 0.0),
])
def test_chamfer_examples(a, b, want):
    a, b = np.array(a, float), np.array(b, float)
    assert pe.chamfer_matrix(a, b)[0, 0] == want
    assert pe.chamfer_matrix(b, a)[0, 0] == want


def test_chamfer_empty_sides_and_errors():
    three = np.zeros((3, 4, 2))
    assert pe.chamfer_matrix(three, np.zeros((0, 4, 2))).shape == (3, 0)
    assert pe.chamfer_matrix(np.zeros((0, 4, 2)), np.zeros((5, 4, 2))).shape == (0, 5)
    assert pe.chamfer_matrix(three, np.zeros((2, 9, 2))).shape == (3, 2)  # S and S' may differ
    with pytest.raises(ValueError):
        pe.chamfer_matrix(np.zeros((1, 0, 2)), three)
    with pytest.raises(ValueError):
        pe.chamfer_matrix(three, np.zeros((2, 4, 3)))


def test_chamfer_equals_the_numpy_formulation_bit_for_bit():
    rng = np.random.default_rng(7)
    for S, T in [(100, 100), (3, 17), (129, 8), (1, 300)]:
        a = rng.normal(0, 50, (4, S, 2)).cumsum(axis=1)
        b = rng.normal(0, 50, (5, T, 2)).cumsum(axis=1) * rng.random()
        got = pe.chamfer_matrix(a, b)
        np.testing.assert_array_equal(got, ref_chamfer(a, b))
        # sample order along a line changes only the summation order
        np.testing.assert_allclose(pe.chamfer_matrix(a[:, ::-1], b[:, ::-1]), got, rtol=1e-14)
        np.testing.assert_array_equal(pe.chamfer_matrix(b, a), got.T)


def test_chamfer_propagates_non_finite_samples_like_numpy():
    a = np.array([[[0.0, 0.0], [NAN, 1.0]], [[0.0, 0.0], [np.inf, 0.0]]])
    b = np.array([[[0.0, 1.0], [1.0, 1.0]]])
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(pe.chamfer_matrix(a, b), ref_chamfer(a, b))


def test_pr_curve_orders_stably_with_nan_last():
    p, r = pe.pr_curve(np.array([0.5, 0.5]), np.array([False, True]), 1)
    np.testing.assert_array_equal(p, [0.0, 0.5])
    np.testing.assert_array_equal(r, [0.0, 1.0])
    assert pe.interpolated_ap(p, r) == 0.5
    p, r = pe.pr_curve([0.5, 0.5], [True, False], 1)
    np.testing.assert_array_equal(p, [1.0, 0.5])
    assert pe.interpolated_ap(p, r) == 1.0
    # NaN sorts last, +inf first; flags given as numbers count as non-zero
    p, r = pe.pr_curve([NAN, 0.1, np.inf], [1.0, 0.0, 2.0], 4)
    np.testing.assert_array_equal(p, [1.0, 0.5, 2 / 3])
    np.testing.assert_array_equal(r, [0.25, 0.25, 0.5])


def test_pr_curve_empty_and_without_gt():
    for n_gt in (0, 5):
        p, r = pe.pr_curve(np.zeros(0), np.zeros(0, bool), n_gt)
        assert p.dtype == r.dtype == np.float64 and p.size == r.size == 0
    p, r = pe.pr_curve([0.9, 0.8], [True, True], 0)
    np.testing.assert_array_equal(r, [0.0, 0.0])
    np.testing.assert_array_equal(p, [1.0, 1.0])
    with pytest.raises(ValueError, match="same length"):
        pe.pr_curve([0.9, 0.8], [True], 1)


@pytest.mark.parametrize("tps, n_gt, ap", [
    ([True], 2, 51 / 101),
    ([True] * 7, 10, 70 / 101),   # recall 0.7 does not reach level 0.7000000000000001
    ([True] * 10, 10, 1.0),
    ([False, True], 1, 0.5),
])
def test_interpolated_ap_levels(tps, n_gt, ap):
    scores = np.linspace(1.0, 0.5, len(tps))
    assert pe.interpolated_ap(*pe.pr_curve(scores, tps, n_gt)) == ap


def test_interpolated_ap_matches_numpy_and_keeps_input():
    rng = np.random.default_rng(3)
    for _ in range(20):
        n = int(rng.integers(1, 60))
        prec, rec = pe.pr_curve(rng.random(n), rng.random(n) < 0.6, int(rng.integers(1, 40)))
        before = prec.copy()
        p = prec.copy()
        for i in range(len(p) - 2, -1, -1):
            p[i] = max(p[i], p[i + 1])
        idx = np.searchsorted(rec, pe.RECALL_GRID, side="left")
        q = np.zeros(101)
        ok = idx < len(p)
        q[ok] = p[idx[ok]]
        assert pe.interpolated_ap(prec, rec) == float(q.mean())
        np.testing.assert_array_equal(prec, before)
    assert pe.interpolated_ap(np.zeros(0), np.zeros(0)) == 0.0


@pytest.mark.parametrize("args, want", [
    ((0, 0, 5), (NAN, 0.0, NAN)), ((0, 3, 5), (0.0, 0.0, 0.0)), ((3, 1, 0), (0.75, NAN, NAN)),
    ((3, 1, 6), (0.75, 0.5, 0.6)), ((1, 2, 3), (1 / 3, 1 / 3, 2 * (1 / 3) * (1 / 3) / (2 / 3))),
])
def test_prf(args, want):
    got = pe._prf(*args)
    assert all(type(v) is float for v in got)
    np.testing.assert_array_equal(np.array(got), np.array(want))


def test_mean_and_median():
    assert np.isnan(pe._nanmean([])) and np.isnan(pe._nanmedian([]))
    assert pe._nanmedian([1.0, 3.0, 2.0, 10.0]) == 2.5 and pe._nanmedian([4.0, 1.0, 9.0]) == 4.0
    assert np.isnan(pe._nanmean([1.0, NAN])) and np.isnan(pe._nanmedian([1.0, NAN, 2.0]))
    v = np.random.default_rng(0).random(100003) * 1e3
    assert pe._nanmean(list(v)) == float(np.mean(v))
    assert pe._nanmedian(list(v)) == float(np.median(v))

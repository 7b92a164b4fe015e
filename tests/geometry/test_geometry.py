import numpy as np
import pytest

from tavrel_morlan import geometry as g

L3 = np.array([[0.0, 0.0], [3.0, 4.0], [3.0, 4.0], [6.0, 8.0]])


def test_as_points_forms_and_copy():
    src = np.array([[1, 2], [3, 4]], dtype=np.int32)
    out = g.as_points(src)
    assert out.dtype == np.float64 and out.shape == (2, 2)
    f = np.array([[1.0, 2.0]])
    assert g.as_points(f) is not f  # never aliases the caller's array
    for empty in ([], np.zeros((0, 2)), ()):
        assert g.as_points(empty).shape == (0, 2)
    with pytest.raises(ValueError, match=r"got shape \(3,\)"):
        g.as_points([1, 2, 3])


@pytest.mark.parametrize("fn", [
    lambda p: g.dedupe(p), lambda p: g.bbox(p), lambda p: g.arc_length(p),
    lambda p: g.cumulative_length(p), lambda p: g.resample_dense(p, 5), lambda p: g.coverage(p, p, 1.0),
    lambda p: g.simplify(p, 0.5), lambda p: g.straighten(p), lambda p: g.canonicalize(p),
    lambda p: g.transform_points(p, g.affine_translate(1, 2)), lambda p: g.endpoint_error(p, p),
    lambda p: g.frechet_dir_invariant(p, p, n_samples=4), lambda p: g.point_at_arclength(p, 0.0),
])
@pytest.mark.parametrize("pts", [np.zeros((0, 2)), np.array([[2.0, 3.0]]), L3, np.array([[1.0, 1.0], [1.0, 1.0]])])
def test_small_inputs_never_crash_nor_change_arguments(fn, pts):
    before = pts.copy()
    fn(pts)
    np.testing.assert_array_equal(pts, before)


def test_lengths_and_points_at_vertices_are_exact():
    assert g.arc_length(L3) == 10.0
    np.testing.assert_array_equal(g.cumulative_length(L3), [0, 5, 5, 10])
    for s, want in [(0.0, L3[0]), (5.0, L3[1]), (10.0, L3[3]), (2.5, [1.5, 2.0])]:
        np.testing.assert_array_equal(g.point_at_arclength(L3, s), want)


def test_resample_dense_ends_and_spacing():
    r = g.resample_dense(L3, 5)
    assert r.shape == (5, 2)
    np.testing.assert_array_equal(r[0], L3[0])
    np.testing.assert_array_equal(r[-1], L3[-1])
    np.testing.assert_allclose(np.hypot(*np.diff(r, axis=0).T), 2.5)
    np.testing.assert_array_equal(g.resample_dense([[4.0, 5.0]], 3), [[4, 5]] * 3)
    np.testing.assert_array_equal(g.resample_dense([[4.0, 5.0], [4.0, 5.0]], 2), [[4, 5]] * 2)
    assert g.resample_dense(L3, 1).shape == (1, 2)


def test_dedupe_keeps_order_and_ends():
    np.testing.assert_array_equal(g.dedupe(L3), [[0, 0], [3, 4], [6, 8]])
    assert g.dedupe([[1, 1], [1, 1]]).shape == (1, 2)


def test_bbox_and_coverage():
    assert tuple(g.bbox(L3)) == (0.0, 0.0, 6.0, 8.0)
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    assert g.coverage(a, a, 0.0) == 1.0
    half = np.array([[0.0, 1.0], [5.0, 1.0]])
    assert g.coverage(a, half, 1.0) == pytest.approx(0.5, abs=0.05)
    assert g.coverage(a, np.array([[0.0, 50.0], [10.0, 50.0]]), 1.0) == 0.0


def test_simplify_straighten_canonicalize():
    zig = np.array([[0.0, 0.0], [1.0, 0.05], [2.0, 0.0], [3.0, 2.0]])
    np.testing.assert_array_equal(g.simplify(zig, 0.1), [[0, 0], [2, 0], [3, 2]])
    s = g.straighten(np.array([[0.0, 0.0], [5.0, 1.0], [10.0, 0.0]]))
    assert s.shape == (2, 2) and s[0, 1] == pytest.approx(s[1, 1])
    np.testing.assert_array_equal(g.canonicalize([[5.0, 0.0], [0.0, 0.0]]), [[0, 0], [5, 0]])
    np.testing.assert_array_equal(g.canonicalize([[0.0, 0.0], [5.0, 0.0]]), [[0, 0], [5, 0]])


def test_translation_is_plain_addition():
    p = np.array([[0.1, 0.2], [1e16, -3.0]])
    out = g.transform_points(p, g.affine_translate(0.7, -1.25))
    np.testing.assert_array_equal(out, p + np.array([0.7, -1.25]))


def test_distances_are_reversal_invariant():
    rng = np.random.default_rng(0)
    for _ in range(20):
        a = rng.uniform(0, 100, size=(rng.integers(1, 8), 2))
        b = rng.uniform(0, 100, size=(rng.integers(1, 8), 2))
        for fn in (g.endpoint_error, lambda x, y: g.frechet_dir_invariant(x, y, n_samples=16)):
            d = fn(a, b)
            assert d >= 0
            assert fn(a[::-1], b) == d and fn(a, b[::-1]) == d
    line = np.array([[0.0, 0.0], [10.0, 0.0]])
    assert g.endpoint_error(line, line + [0, 3]) == 3.0
    assert g.frechet_dir_invariant(line, line[::-1] + [0, 3], n_samples=8) == pytest.approx(3.0)


def test_coverage_with_non_finite_tolerance_or_length():
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    assert g.coverage(a, a, float("nan")) == 0.0
    assert g.coverage(a, a, float("inf")) == 1.0
    huge = np.array([[0.0, 0.0], [1e12, 0.0]])  # more samples than the cap
    assert g.coverage(huge, huge, 1.0) == 1.0

import numpy as np
import pytest

from tavrel_morlan.infer import stitch as st

LINE = np.array([[0.0, 0.0], [63.0, 0.0]])  # 64 samples fall on the integers


@pytest.mark.parametrize("p, want", [
    ((0.0, 0.0), (0.0, 0.0, False)),
    ((63.0, 0.0), (0.0, 63.0, False)),
    ((10.0, 3.0), (3.0, 10.0, True)),
    ((10.5, 0.0), (0.5, 10.0, True)),     # equally far from samples 10 and 11: the lower wins
    ((-5.0, 0.0), (5.0, 0.0, False)),
])
def test_nearest_on_polyline(p, want):
    d, s, inside = st._nearest_on_polyline(np.array(p), LINE)
    assert (d, s) == pytest.approx(want[:2]) and inside is want[2]


def test_nearest_positions_are_sample_steps_and_n_two_is_never_inside():
    poly = np.array([[0.0, 0.0], [30.0, 40.0], [100.0, 40.0]])  # length 120
    d, s, inside = st._nearest_on_polyline(np.array([31.0, 41.0]), poly)
    assert inside and s == pytest.approx(120.0 * round(s / (120.0 / 63)) / 63)
    for p in ([50.0, 40.0], [0.0, 0.0], [200.0, 0.0]):
        assert st._nearest_on_polyline(np.array(p), poly, 2)[2] is False
    same = np.array([[5.0, 5.0], [5.0, 5.0]])
    assert st._nearest_on_polyline(np.array([0.0, 0.0]), same)[1:] == (0.0, False)


@pytest.mark.parametrize("v, want", [
    ([3.0, 4.0], [0.6, 0.8]), ([0.0, 0.0], [0.0, 0.0]), ([1e-9, 0.0], [0.0, 0.0]),
    ([2e-9, 0.0], [1.0, 0.0]), ([np.nan, 1.0], [0.0, 0.0]), ([3, 4], [0.6, 0.8]),
])
def test_unit(v, want):
    out = st._unit(np.array(v))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, want)


def test_travel_directions():
    line = np.array([[0.0, 0.0], [100.0, 0.0]])
    np.testing.assert_array_equal(st._travel_direction_at(line, 50, 16), [1.0, 0.0])
    np.testing.assert_array_equal(st._travel_direction_at(line[::-1].copy(), 50.0, 16.0), [-1.0, 0.0])
    elbow = np.array([[0.0, 0.0], [50.0, 0.0], [50.0, 50.0]])
    # the window is centred on s and not shifted inward at the ends
    np.testing.assert_allclose(st._travel_direction_at(elbow, 0.0, 16.0), [1.0, 0.0])
    np.testing.assert_allclose(st._travel_direction_at(elbow, 50.0, 16.0), np.array([1.0, 1.0]) / np.sqrt(2))
    np.testing.assert_allclose(st._travel_direction_at_end(elbow, 16.0), [0.0, 1.0])
    np.testing.assert_allclose(st._travel_direction_at_end(elbow, 1000.0), np.array([1.0, 1.0]) / np.sqrt(2))
    np.testing.assert_array_equal(st._travel_direction_at_end(elbow, 0.0), [0.0, 0.0])


@pytest.mark.parametrize("a, b, margin, want", [
    ((0, 0, 10, 10), (34, 0, 40, 10), 24, True),    # gap equals the margin
    ((0, 0, 10, 10), (34.5, 0, 40, 10), 24, False),
    ((34.5, 0, 40, 10), (0, 0, 10, 10), 24, False),
    ((0, 0, 10, 10), (10, 10, 20, 20), 0, True),    # touching corners
    ((0, 0, 10, 10), (0, 40, 10, 50), 24, False),
    ((0, 0, 10, 10), (5, 5, 6, 6), -100, False),
])
def test_boxes_overlap(a, b, margin, want):
    assert st._boxes_overlap(a, b, margin) is want

import inspect

import cv2
import numpy as np
import pytest

from tavrel_morlan.evaluation import rastereval as re

NAN, INF = float("nan"), float("inf")


def cv_reference(lines, size_wh, ds=1):
    """The drawing spelled out with the host's OpenCV."""
    ds = max(1, ds)
    W, H = int(size_wh[0]), int(size_wh[1])
    mask = np.zeros((max(1, -(-H // ds)), max(1, -(-W // ds))), np.uint8)
    for p in lines:
        a = np.asarray(p, np.float64).reshape(-1, 2)
        if len(a) == 0 or not np.isfinite(a).all():
            continue
        pts = np.clip(np.floor(a / ds), -1e6, 1e6).astype(np.int32)
        if len(pts) == 1:
            pts = np.concatenate([pts, pts])
        cv2.polylines(mask, [pts.reshape(-1, 1, 2)], False, 1)
    return mask


def set_pixels(mask):
    return [tuple(p) for p in np.argwhere(mask)]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(re) if not n.startswith("__")]
    assert names == ["Sequence", "cv2", "np", "GTLine", "PredLine", "as_gt", "as_pred", "ALL",
                     "rasterize_lines_mask", "dilate_mask", "_ratio", "_f1", "PixelPRF", "pixel_prf"]
    assert re.ALL == 0 and re.np is np and re.cv2 is cv2
    from tavrel_morlan.evaluation import polyeval

    assert re.as_pred is polyeval.as_pred and re.GTLine is polyeval.GTLine


def test_signatures_and_annotations_are_readable():
    sig = inspect.signature(re.rasterize_lines_mask)
    assert str(sig) == "(lines: 'Sequence[np.ndarray]', size_wh: 'tuple[int, int]', downsample: 'int' = 1) -> 'np.ndarray'"
    assert re.dilate_mask.__annotations__ == {"mask": "np.ndarray", "radius": "int", "return": "np.ndarray"}
    assert re._ratio.__annotations__ == {"num": "int", "den": "int", "return": "float"}
    assert re._f1.__annotations__ == {"p": "float", "r": "float", "return": "float"}
    assert re.PixelPRF._name.__annotations__ == {"bucket": "int", "return": "str"}
    assert re.PixelPRF.summarize.__annotations__ == {"return": "dict[str, float]"}
    assert list(inspect.signature(re.pixel_prf).parameters) == [
        "preds", "gts", "size_wh", "tol_px", "score_thresh", "downsample", "per_class", "class_names"]
    assert inspect.signature(re.pixel_prf).parameters["class_names"].annotation == "dict[int, str] | None"


@pytest.mark.parametrize("size_wh, ds, shape", [
    ((5, 3), 2, (2, 3)), ((10.9, 4.2), 1, (4, 10)), ((0, 0), 1, (1, 1)), ((-7, -2), 1, (1, 1)),
    ((4, 4, 3), 1, (4, 4)), ((8, 8), 0, (8, 8)), ((8, 8), -4, (8, 8)), ((9, 1), 4, (1, 3)),
    # factors and sizes beyond 64 bits are the host's integers
    ((64, 64), 2**63, (1, 1)), ((64, 64), 10**30, (1, 1)), ((8, 8), -(2**64), (8, 8)),
    ((2**70, 5), 2**69, (1, 2)), ((-(2**70), 2**64), 2**64, (1, 1)),
])
def test_canvas_shapes(size_wh, ds, shape):
    m = re.rasterize_lines_mask([], size_wh, ds)
    assert m.shape == shape and m.dtype == np.uint8 and not m.any()


@pytest.mark.parametrize("lines, size_wh, ds, pixels", [
    ([[(2.7, 3.2)]], (8, 8), 1, [(3, 2)]),                                # one vertex marks its pixel
    ([[(3.999, 0.0)]], (8, 8), 2, [(0, 1)]),
    ([[(4.0, 0.0)]], (8, 8), 2, [(0, 2)]),
    ([[(-0.5, 0.0)]], (8, 8), 1, []),                                     # column -1, off the canvas
    ([[(-5, 1), (4, 1)]], (3, 3), 1, [(1, 0), (1, 1), (1, 2)]),           # clipped to the canvas
    ([[(0, 0), (1, NAN)], [(1, 1)]], (3, 3), 1, [(1, 1)]),                # non-finite line skipped whole
    ([[(INF, 0), (1, 1)], [], np.zeros((0, 2))], (3, 3), 1, []),
    ([[(1e12, 2.0), (0.0, 2.0)]], (4, 4), 1, [(2, 0), (2, 1), (2, 2), (2, 3)]),
    ([[0, 0, 2, 0]], (3, 3), 1, [(0, 0), (0, 1), (0, 2)]),               # flat values read as pairs
    ([[(3.0, 1e25)], [(5.0, 2.0)]], (8, 8), 10**30, [(0, 0)]),             # floor(v / 1e30) is 0
    ([[(-1.0, 0.0)]], (8, 8), 2**64, []),                                  # column -1
])
def test_drawn_pixels(lines, size_wh, ds, pixels):
    assert set_pixels(re.rasterize_lines_mask(lines, size_wh, ds)) == pixels


def test_open_polyline_is_not_closed():
    m = re.rasterize_lines_mask([[(0, 0), (4, 0), (0, 4)]], (5, 5))
    assert not m[1:4, 0].any() and m[0, :].all() and m[4, 0] == 1


def test_far_vertex_is_drawn_as_if_clamped():
    far = re.rasterize_lines_mask([[(1e12, 3.5), (-3.0, 0.5)]], (64, 8))
    near = re.rasterize_lines_mask([[(1e6, 3.5), (-3.0, 0.5)]], (64, 8))
    np.testing.assert_array_equal(far, near)


def test_equals_opencv_drawing_on_random_lines():
    rng = np.random.default_rng(2)
    for trial in range(40):
        W, H = (int(v) for v in rng.integers(1, 90, 2))
        ds = int(rng.integers(-1, 4))
        lines = [rng.uniform(-40, 130, (int(rng.integers(1, 7)), 2)) for _ in range(int(rng.integers(0, 6)))]
        got = re.rasterize_lines_mask(lines, (W, H), ds)
        np.testing.assert_array_equal(got, cv_reference(lines, (W, H), ds))
        assert set(np.unique(got)) <= {0, 1}


@pytest.mark.parametrize("bad, error", [([[1.0, 2.0, 3.0]], ValueError), ([["a", "b"]], ValueError),
                                        (5, TypeError)])
def test_bad_lines_raise_the_array_errors(bad, error):
    with pytest.raises(error):
        re.rasterize_lines_mask(bad, (4, 4))


def test_bad_sizes_raise():
    with pytest.raises(IndexError):
        re.rasterize_lines_mask([], (4,))
    with pytest.raises((TypeError, ValueError)):
        re.rasterize_lines_mask([], ("w", 4))
    for size in ((2**31, 5), (2**64, 5)):
        with pytest.raises(ValueError, match=rf"^canvas of {size[0]} x 5 pixels is too large$"):
            re.rasterize_lines_mask([], size)


def test_inputs_are_not_changed():
    line = np.array([[0.5, 0.5], [3.5, 2.5]])
    before = line.copy()
    re.rasterize_lines_mask([line], (4, 4), 2)
    np.testing.assert_array_equal(line, before)


def test_dilation_kernel_shapes():
    one = np.zeros((9, 9), np.uint8)
    one[4, 4] = 1
    for r in (0, -1):
        assert re.dilate_mask(one, r) is one
    plus = re.dilate_mask(one, 1)
    assert set_pixels(plus) == [(3, 4), (4, 3), (4, 4), (4, 5), (5, 4)]
    for r in (2, 3, 4):
        k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
        got = re.dilate_mask(one, r)
        assert got.dtype == np.uint8 and got is not one
        np.testing.assert_array_equal(got[4 - r:5 + r, 4 - r:5 + r], k)
        assert got.sum() == k.sum()


def test_dilation_equals_opencv_and_keeps_the_input():
    rng = np.random.default_rng(4)
    m = (rng.random((37, 53)) < 0.02).astype(np.uint8)
    before = m.copy()
    for r in (1, 2, 5, 9):
        k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
        np.testing.assert_array_equal(re.dilate_mask(m, r), cv2.dilate(m, k))
    np.testing.assert_array_equal(m, before)
    m.setflags(write=False)  # only read, so a read-only mask serves as well
    np.testing.assert_array_equal(re.dilate_mask(m, 2), cv2.dilate(m, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (5, 5))))
    # a non-contiguous view and other dtypes go through OpenCV as well
    np.testing.assert_array_equal(re.dilate_mask(m[:, ::2], 2), cv2.dilate(np.ascontiguousarray(m[:, ::2]),
                                  cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (5, 5))))
    f = m.astype(np.float32)
    assert re.dilate_mask(f, 1).dtype == np.float32
    with pytest.raises(TypeError, match="^mask must hold uint8, uint16, int16, float32 or float64 values, not bool$"):
        re.dilate_mask(m.astype(bool), 1)


def _mask(rng, shape, dtype):
    if dtype == np.uint8:
        return (rng.random(shape) < 0.002).astype(np.uint8) * 7
    return (rng.random(shape) * 1000).astype(dtype)


@pytest.mark.parametrize("shape, dtype, r", [
    ((1500, 1200), np.uint8, 20),  # many bands of a few rows each
    ((200, 150, 3), np.float32, 7),
    ((300, 97, 2), np.uint16, 30),
    ((60, 70), np.int16, 12),
    ((50, 40, 1), np.float64, 4),  # a channel axis of one is kept
])
def test_dilation_of_every_accepted_type_equals_one_opencv_call(shape, dtype, r):
    m = _mask(np.random.default_rng(5), shape, dtype)
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
    got = re.dilate_mask(m, r)
    assert got.shape == m.shape and got.dtype == m.dtype
    np.testing.assert_array_equal(got, cv2.dilate(m, k).reshape(shape))


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32])
def test_a_radius_covering_the_canvas_spreads_each_channels_maximum(dtype):
    m = _mask(np.random.default_rng(6), (30, 20, 2), dtype)
    m[0, 0] = [3, 4]
    got = re.dilate_mask(m, 10**12)
    np.testing.assert_array_equal(got, np.broadcast_to(m.max(axis=(0, 1)), m.shape))
    with_nan = np.random.default_rng(7).random((30, 20))
    with_nan[4, 5] = np.nan  # OpenCV decides what a NaN spreads to
    k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (73, 73))
    np.testing.assert_array_equal(re.dilate_mask(with_nan, 10**12), cv2.dilate(with_nan, k))


@pytest.mark.parametrize("mask, error, message", [
    (None, TypeError, "mask must be a numpy.ndarray, not NoneType"),
    (2**63, TypeError, "mask must be a numpy.ndarray, not int"),
    ([[0, 1], [1, 0]], TypeError, "mask must be a numpy.ndarray, not list"),
    (np.zeros((4, 4), np.int64), TypeError, "mask must hold uint8, uint16, int16, float32 or float64 values, not int64"),
    (np.zeros((4, 4), ">f8"), TypeError, "mask must hold uint8, uint16, int16, float32 or float64 values, not >f8"),
    (np.zeros((4, 4), object), TypeError, "mask must hold uint8, uint16, int16, float32 or float64 values, not object"),
    (np.zeros(4, np.uint8), ValueError, "mask must be an (H, W) or (H, W, C) array, got shape (4,)"),
    (np.zeros((2, 2, 2, 2), np.uint8), ValueError, "mask must be an (H, W) or (H, W, C) array, got shape (2, 2, 2, 2)"),
    (np.zeros((0, 3), np.uint8), ValueError, "mask must not be empty, got shape (0, 3)"),
    (np.zeros((3, 3, 600), np.uint8), ValueError, "mask must have at most 512 channels, got shape (3, 3, 600)"),
])
def test_masks_the_dilation_cannot_take_are_named(mask, error, message):
    with pytest.raises(error) as e:
        re.dilate_mask(mask, 2)
    assert str(e.value) == message
    assert re.dilate_mask(mask, 0) is mask  # no dilation: the value is not examined


def test_huge_radius_is_clamped_to_the_canvas_diagonal():
    m = np.zeros((30, 40), np.uint8)
    m[29, 0] = 1
    full = re.dilate_mask(m, 10**9)
    assert full.all()
    np.testing.assert_array_equal(full, re.dilate_mask(m, 50))
    np.testing.assert_array_equal(re.dilate_mask(m.astype(np.float32), 10**9), full.astype(np.float32))
    # beyond the 64-bit range as well: the clamp comes before any conversion
    np.testing.assert_array_equal(re.dilate_mask(m, 10**30), full)
    np.testing.assert_array_equal(re.dilate_mask(m.astype(np.float32), 10**30), full.astype(np.float32))
    assert re.dilate_mask(m, -10**30) is m

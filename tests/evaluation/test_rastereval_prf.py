import math
import pickle

import cv2
import numpy as np
import pytest

from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.evaluation import rastereval as re
import sigint

NAN = float("nan")
DIAG = np.array([[0.0, 0.0], [20.0, 20.0]])


def ref_counts(pred_lines, gt_lines, crowd_lines, size_wh, ds, r):
    """One bucket on full canvases, as the masks and dilations are defined."""
    draw = lambda lines: re.rasterize_lines_mask(lines, size_wh, ds)
    dil = lambda m: m if r <= 0 else cv2.dilate(m, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1)))
    pred, gt = draw(pred_lines), draw(gt_lines)
    tol = np.maximum(gt, draw(crowd_lines)) if crowd_lines else gt
    return [int(np.count_nonzero(pred & dil(tol))), int(np.count_nonzero(pred)),
            int(np.count_nonzero(gt & dil(pred))), int(np.count_nonzero(gt))]


def ref_add(counts, preds, gts, size_wh, ds, r, thresh=0.3, per_class=True):
    preds = [p for p in map(pe.as_pred, preds) if p.score >= thresh]
    gts = [pe.as_gt(g) for g in gts]
    buckets = [0]
    for rec in preds + gts:
        if per_class:
            counts.setdefault(rec.category_id, [0, 0, 0, 0])
            if rec.category_id not in buckets:
                buckets.append(rec.category_id)
    for b in buckets:
        pick = lambda rec: b == 0 or rec.category_id == b
        add = ref_counts([p.points for p in preds if pick(p)], [g.points for g in gts if pick(g) and not g.iscrowd],
                         [g.points for g in gts if pick(g) and g.iscrowd], size_wh, ds, r)
        counts[b] = [x + y for x, y in zip(counts[b], add)]


def test_defaults_and_options():
    acc = re.PixelPRF()
    assert (acc.tol_px, acc.score_thresh, acc.downsample, acc.per_class) == (5.0, 0.3, 1, True)
    assert acc.radius == 5 and acc.counts == {re.ALL: [0, 0, 0, 0]} and acc.n_images == 0
    assert acc.class_names == {}
    assert re.PixelPRF(downsample=0).downsample == 1 and re.PixelPRF(downsample=-3).downsample == 1
    assert re.PixelPRF(downsample=4).downsample == 4 and re.PixelPRF(per_class=[]).per_class is False


@pytest.mark.parametrize("tol, ds, radius", [(5, 2, 2), (7, 2, 4), (1, 2, 0), (3, 4, 1), (-3, 1, -3),
                                             (5, 1, 5), (2.5, 1, 2), (3.5, 1, 4), (0.5, 1, 0), (1.5, 1, 2)])
def test_radius_rounds_half_to_even(tol, ds, radius):
    acc = re.PixelPRF(tol_px=tol, downsample=ds)
    assert acc.radius == radius and type(acc.radius) is int


@pytest.mark.parametrize("tol", [1e30, -1e30])
def test_tolerance_beyond_any_canvas_counts_like_the_diagonal(tol):
    a, b = np.array([[0.0, 0.0], [3.0, 3.0]]), np.array([[4.0, 0.0], [4.0, 4.0]])
    acc, near = re.PixelPRF(tol_px=tol), re.PixelPRF(tol_px=50 if tol > 0 else 0)
    for x in (acc, near):
        x.add([pe.PredLine(a, 1, 0.9)], [pe.GTLine(b, 1)], (5, 5))
    assert acc.counts == near.counts


def test_radius_of_non_finite_tolerance_raises():
    with pytest.raises(ValueError):
        re.PixelPRF(tol_px=NAN).radius
    with pytest.raises(OverflowError):
        re.PixelPRF(tol_px=float("inf")).radius


def test_a_nan_score_threshold_is_refused_before_anything_changes():
    for make in (lambda: re.PixelPRF(score_thresh=NAN), lambda: re.PixelPRF(score_thresh="nan"),
                 lambda: re.pixel_prf([], [], (4, 4), score_thresh=NAN)):
        with pytest.raises(ValueError, match="^score_thresh must be a number, got nan$"):
            make()
    acc = re.PixelPRF()
    acc.score_thresh = NAN  # options are plain attributes, read at every add
    with pytest.raises(ValueError, match="^score_thresh must be a number, got nan$"):
        acc.add([pe.PredLine(DIAG, 1, 0.9)], [pe.GTLine(DIAG, 1)], (32, 32))
    assert acc.n_images == 0 and acc.counts == {re.ALL: [0, 0, 0, 0]}


def test_class_names_give_initial_buckets_and_are_copied():
    names = {2: "b", 1: "a"}
    acc = re.PixelPRF(per_class=False, class_names=names)
    names[3] = "c"
    assert list(acc.counts) == [0, 2, 1] and acc.class_names == {2: "b", 1: "a"}
    assert list(re.PixelPRF(class_names={"4": "x", 4.0: "y", 0: "all"}).counts) == [0, 4]
    with pytest.raises(TypeError):
        re.PixelPRF(class_names=[(1, "a")])
    with pytest.raises(ValueError):
        re.PixelPRF(class_names={"one": "a"})
    with pytest.raises((TypeError, ValueError)):
        re.PixelPRF(tol_px="wide")


def test_empty_image_and_score_filter():
    acc = re.PixelPRF(score_thresh=0.5)
    acc.add([], [], (16, 16))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0]}
    acc.add([pe.PredLine(DIAG, 3, 0.5), pe.PredLine(DIAG, 4, np.nextafter(0.5, 0)),
             pe.PredLine(DIAG, 5, NAN)], [], (32, 32))
    assert acc.counts == {0: [0, 21, 0, 0], 3: [0, 21, 0, 0]}


@pytest.mark.parametrize("pred_cid, gt_cid, crowd, want", [
    (1, 1, False, {0: [21, 21, 21, 21], 1: [21, 21, 21, 21]}),
    (1, 1, True, {0: [21, 21, 0, 0], 1: [21, 21, 0, 0]}),
    (3, 5, False, {0: [21, 21, 21, 21], 3: [0, 21, 0, 0], 5: [0, 0, 0, 21]}),
    (0, 0, False, {0: [21, 21, 21, 21]}),
])
def test_buckets_of_one_image(pred_cid, gt_cid, crowd, want):
    acc = re.PixelPRF()
    acc.add([pe.PredLine(DIAG, pred_cid, 0.9)], [pe.GTLine(DIAG, gt_cid, crowd)], (32, 32))
    assert acc.counts == want


def test_shared_pixels_count_once():
    a = np.array([[0.0, 5.0], [20.0, 5.0]])
    b = np.array([[10.0, 0.0], [10.0, 20.0]])
    acc = re.PixelPRF(per_class=True)
    acc.add([pe.PredLine(a, 1, 1.0), pe.PredLine(a[:, ::1] + [0, 0], 1, 1.0), pe.PredLine(b, 2, 1.0)], [], (32, 32))
    assert acc.counts[1][1] == 21 and acc.counts[2][1] == 21 and acc.counts[0][1] == 41


def test_accumulation_doubles_and_reset_restores():
    acc = re.PixelPRF(class_names={7: "x"})
    image = ([pe.PredLine(DIAG, 1, 0.9)], [pe.GTLine(DIAG + [3, 0], 1)])
    acc.add(*image, (40, 40))
    once = {k: list(v) for k, v in acc.counts.items()}
    bucket = acc.counts[1]
    acc.add(*image, (40, 40))
    assert acc.counts[1] is bucket and acc.n_images == 2
    assert acc.counts == {k: [2 * x for x in v] for k, v in once.items()}
    assert list(acc.counts) == [0, 7, 1]
    acc.reset()
    assert acc.counts == {0: [0, 0, 0, 0], 7: [0, 0, 0, 0]} and acc.n_images == 0


def test_per_class_off_touches_only_all():
    acc = re.PixelPRF(per_class=False)
    acc.add([pe.PredLine(DIAG, 3, 0.9)], [pe.GTLine(DIAG, 5)], (32, 32))
    assert acc.counts == {0: [21, 21, 21, 21]}


def random_lines(rng, n, W, H, cids=(1, 2, 3)):
    out = []
    for _ in range(n):
        k = int(rng.integers(0, 6))
        start = rng.uniform(-0.2 * W, 1.2 * W, 2)
        pts = start + np.cumsum(rng.normal(0, W / 6, (k, 2)), axis=0)
        if k and rng.random() < 0.1:
            pts[0, 0] = 1e9  # far off the canvas
        out.append((pts, int(rng.choice(cids))))
    return out


def test_counts_equal_full_canvas_masks_and_dilations():
    rng = np.random.default_rng(9)
    for trial in range(25):
        W, H = (int(v) for v in rng.integers(8, 120, 2))
        ds = int(rng.integers(1, 4))
        tol = float(rng.choice([0, 1, 2.5, 4, 7, 300]))
        preds = [pe.PredLine(p, c, float(rng.random())) for p, c in random_lines(rng, 6, W, H)]
        gts = [pe.GTLine(p, c, bool(rng.random() < 0.3)) for p, c in random_lines(rng, 5, W, H)]
        acc = re.PixelPRF(tol_px=tol, downsample=ds)
        acc.add(preds, gts, (W, H))
        want = {0: [0, 0, 0, 0]}
        ref_add(want, preds, gts, (W, H), ds, acc.radius)
        assert acc.counts == want, (trial, W, H, ds, tol)


@pytest.mark.parametrize("tol", [30.0, 31.0, 32.0, 33.0, 45.0])
def test_counts_equal_full_canvas_masks_for_kernels_near_the_window_width(tol):
    # Kernels reaching at most 31 columns sideways are tested through one 64-column window per
    # pixel; wider ones row segment by row segment: both must count what the dilation covers.
    rng = np.random.default_rng(int(tol))
    for trial in range(4):
        W, H = (int(v) for v in rng.integers(70, 260, 2))
        preds = [pe.PredLine(p, c, 1.0) for p, c in random_lines(rng, 5, W, H)]
        gts = [pe.GTLine(p, c, bool(rng.random() < 0.3)) for p, c in random_lines(rng, 5, W, H)]
        acc = re.PixelPRF(tol_px=tol)
        acc.add(preds, gts, (W, H))
        want = {0: [0, 0, 0, 0]}
        ref_add(want, preds, gts, (W, H), 1, acc.radius)
        assert acc.counts == want, (trial, W, H)


def test_replaced_drawing_functions_are_used(monkeypatch):
    calls = []
    real = re.rasterize_lines_mask

    def spy(lines, size_wh, downsample):
        lines = list(lines)
        calls.append(len(lines))
        return real(lines, size_wh, downsample)

    monkeypatch.setattr(re, "rasterize_lines_mask", spy)
    acc = re.PixelPRF()
    acc.add([pe.PredLine(DIAG, 1, 0.9)], [pe.GTLine(DIAG, 1), pe.GTLine(DIAG, 1, True)], (32, 32))
    assert calls == [1, 1, 1, 1, 1, 1] and acc.counts[1] == [21, 21, 21, 21]
    # crowd lines handed over as any iterable are drawn when present
    acc.reset()
    acc._accumulate(0, [DIAG], [], (line for line in [DIAG]), (32, 32))
    assert acc.counts[0] == [21, 21, 0, 0]


def test_accumulate_errors_and_conversion_errors():
    acc = re.PixelPRF()
    with pytest.raises(KeyError):
        acc._accumulate(9, [DIAG], [], [], (32, 32))
    assert acc.counts == {0: [0, 0, 0, 0]}
    with pytest.raises(AttributeError):
        acc.add([{"points": DIAG}], [], (32, 32))
    assert acc.n_images == 0
    with pytest.raises(IndexError):
        acc.add([], [pe.GTLine(DIAG, 1)], ())  # fails while drawing: n_images already counted
    assert acc.n_images == 1


def test_an_interrupt_in_an_overridden_accumulate_undoes_the_image():
    class Stopping(re.PixelPRF):
        def _accumulate(self, bucket, *lines):
            if bucket == 2:  # after ALL and class 1 have been added, with class 2 new
                raise KeyboardInterrupt
            super()._accumulate(bucket, *lines)

    acc = Stopping()
    acc.add([pe.PredLine(DIAG, 1, 0.9)], [pe.GTLine(DIAG, 1)], (32, 32))
    before = pickle.dumps(vars(acc))
    with pytest.raises(KeyboardInterrupt):
        acc.add([pe.PredLine(DIAG, 1, 0.9), pe.PredLine(DIAG, 2, 0.9)], [pe.GTLine(DIAG, 1)], (32, 32))
    assert pickle.dumps(vars(acc)) == before


CTRL_C_RASTEREVAL = """
import numpy as np
from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.evaluation import rastereval as re

rng = np.random.default_rng(0)
walks = lambda k: rng.uniform(0, 3000, (k, 1, 2)) + np.cumsum(rng.normal(0, 150, (k, 20, 2)), axis=1)
preds = [pe.PredLine(w, 1 + i % 3, 0.9) for i, w in enumerate(walks(600))]
gts = [pe.GTLine(w + [0, 9000], 1 + i % 3) for i, w in enumerate(walks(600))]  # far from every prediction
acc = re.PixelPRF(tol_px=400)
acc.add(preds[:3], gts[:3], (64, 64))
report(lambda: acc.add(preds, gts, (3000, 3000)), lambda: vars(acc))
mask = re.rasterize_lines_mask([p.points for p in preds], (3000, 3000))
report(lambda: re.dilate_mask(mask, 300), lambda: mask)
"""


def test_ctrl_c_stops_long_calls_and_leaves_the_accumulator_as_it_was():
    # Uninterrupted, the image takes about 15 s and the dilation about 25 s.
    assert sigint.outcomes(CTRL_C_RASTEREVAL, 2) == ["stopped unchanged"] * 2


def test_subclass_accumulate_is_honoured_and_state_pickles():
    seen = []

    class Spy(re.PixelPRF):
        def _accumulate(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh):
            seen.append((bucket, len(pred_lines), len(gt_lines), len(crowd_lines)))

    acc = Spy()
    acc.add([pe.PredLine(DIAG, 2, 0.9)], [pe.GTLine(DIAG, 1, True)], (8, 8))
    assert seen == [(0, 1, 0, 1), (2, 1, 0, 0), (1, 0, 0, 1)]
    plain = re.PixelPRF(class_names={1: "a"})
    plain.add([pe.PredLine(DIAG, 1, 0.9)], [], (8, 8))
    back = pickle.loads(pickle.dumps(plain))
    assert back.counts == plain.counts and back.class_names == {1: "a"}


@pytest.mark.parametrize("args, want", [((0, 5), 0.0), ((3, 0), NAN), ((0, 0), NAN), ((1, 4), 0.25), ((2, -1), NAN)])
def test_ratio(args, want):
    got = re._ratio(*args)
    assert type(got) is float and (got == want or (math.isnan(got) and math.isnan(want)))


@pytest.mark.parametrize("p, r, want", [(0.25, 0.75, 0.375), (0.5, 1.0, 0.6666666666666666), (1.0, 0.0, 0.0),
                                        (0.0, 0.0, 0.0), (NAN, 1.0, NAN), (1.0, NAN, NAN)])
def test_f1(p, r, want):
    got = re._f1(p, r)
    assert got == want or (math.isnan(got) and math.isnan(want))


def summary_of(counts, per_class=True, class_names=None):
    acc = re.PixelPRF(per_class=per_class, class_names=class_names)
    acc.counts = counts
    return acc.summarize()


def test_replaced_ratio_and_f1_are_used(monkeypatch):
    monkeypatch.setattr(re, "_ratio", lambda num, den: num + den)
    monkeypatch.setattr(re, "_f1", lambda p, r: p * r)
    s = summary_of({0: [1, 2, 3, 4]}, per_class=False)
    assert s == {"pixel/precision": 3.0, "pixel/recall": 7.0, "pixel/f1": 21.0}


def test_summary_nan_rules():
    s = summary_of({0: [0, 0, 0, 10]})
    assert math.isnan(s["pixel/precision"]) and s["pixel/recall"] == 0.0 and math.isnan(s["pixel/f1"])
    s = summary_of({0: [3, 10, 0, 0]})
    assert s["pixel/precision"] == 0.3 and math.isnan(s["pixel/recall"]) and math.isnan(s["pixel/f1"])
    s = summary_of({0: [0, 10, 0, 10]})
    assert (s["pixel/precision"], s["pixel/recall"], s["pixel/f1"]) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("bucket, message", [
    ([1, 2, 3], "not enough values to unpack (expected 4, got 3)"),
    ([1, 2, 3, 4, 5], "too many values to unpack (expected 4)"),
])
def test_summary_of_a_malformed_bucket_unpacks_as_the_host_does(bucket, message):
    with pytest.raises(ValueError) as e:
        summary_of({0: bucket})
    assert str(e.value) == message


def test_summary_keys_order_and_names():
    counts = {0: [1, 2, 3, 4], 3: [1, 1, 1, 1], 1: [0, 2, 0, 0], 7: [0, 0, 0, 0], 9: [1, 2, 1, 2]}
    s = summary_of(counts, class_names={3: "road", 9: "road", 7: 42})
    assert list(s) == ["pixel/precision", "pixel/recall", "pixel/f1",
                       "pixel/1/precision", "pixel/1/recall", "pixel/1/f1",
                       "pixel/road/precision", "pixel/road/recall", "pixel/road/f1",
                       "pixel/42/precision", "pixel/42/recall", "pixel/42/f1"]
    assert s["pixel/road/precision"] == 0.5  # the larger id wins, at the smaller id's place
    assert all(type(v) is float for v in s.values())
    assert list(summary_of(counts, per_class=False)) == ["pixel/precision", "pixel/recall", "pixel/f1"]


def test_fresh_summary_and_repeat_reads():
    acc = re.PixelPRF(class_names={2: "b"})
    s = acc.summarize()
    assert list(s)[3:] == ["pixel/b/precision", "pixel/b/recall", "pixel/b/f1"]
    assert all(math.isnan(v) for v in s.values())
    acc.add([pe.PredLine(DIAG, 2, 0.9)], [pe.GTLine(DIAG + [2, 0], 2)], (40, 40))
    a, b = acc.summarize(), acc.summarize()
    assert a == b and acc.n_images == 1


def test_pixel_prf_equals_the_accumulator_route():
    rng = np.random.default_rng(1)
    preds = [pe.PredLine(p, c, float(rng.random())) for p, c in random_lines(rng, 8, 64, 48)]
    gts = [pe.GTLine(p, c, bool(rng.random() < 0.2)) for p, c in random_lines(rng, 6, 64, 48)]
    names = {3: "c", 5: "never"}
    for kw in [{}, {"tol_px": 2, "score_thresh": 0.1, "downsample": 2, "per_class": 1, "class_names": names}]:
        acc = re.PixelPRF(**kw)
        acc.add(preds, gts, (64, 48))
        want = acc.summarize()
        got = re.pixel_prf(preds, gts, (64, 48), **kw)
        assert list(got) == list(want)
        assert all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(got.values(), want.values()))
    assert names == {3: "c", 5: "never"}
    empty = re.pixel_prf([], [], (10, 10), class_names={4: "x"})
    assert len(empty) == 6 and all(math.isnan(v) for v in empty.values())

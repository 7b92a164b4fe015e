import contextlib
import resource
import tracemalloc

import numpy as np
import pytest
import torch
from torch import nn

from tavrel_morlan.infer import postprocess as pp
from tavrel_morlan.infer import stitch as st
from tavrel_morlan.infer import tilerun as tr
from tavrel_morlan.labelspace import LabelSpace

CPU = torch.device("cpu")
CFG = {"score_thresh": 0.5, "max_det": 10}


class Post:
    """Post-processor double: per chip, the records that `make(chip_index)` gives."""

    def __init__(self, make=lambda i: [], count=None):
        self.calls, self.make, self.count, self.seen = [], make, count, 0

    def __call__(self, outputs, labelspace, size_wh, **kw):
        b = outputs["b"]
        self.calls.append((b, labelspace, size_wh, kw))
        lists = [self.make(self.seen + i) for i in range(b)]
        self.seen += b
        return lists if self.count is None else lists[: self.count] + [[]] * max(0, self.count - b)


class Source(tr.ImageSource):
    def __init__(self, w, h):
        super().__init__(w, h)
        self.reads = []

    def window(self, x0, y0, w, h, pad_value=114):
        self.reads.append((x0, y0, w, h, pad_value))
        return np.zeros((h, w, 3), np.uint8)


@pytest.fixture
def runs():
    return []


@pytest.fixture
def model(runs):
    def run(x):
        runs.append(tuple(x.shape))
        assert not torch.is_grad_enabled()
        return {"b": x.shape[0]}
    return run


def test_batches_progress_and_post_calls(monkeypatch, model, runs):
    post = Post()
    monkeypatch.setattr(pp, "postprocess", post)
    progress = []
    src = Source(320, 128)  # 5 x 2 chips of 64
    out = tr.predict_tiled(src, model, "LS", 64, 0, CFG, CPU, batch_size=4, pad_value=7,
                           progress=lambda done, total: progress.append((done, total)))
    assert out == []
    assert runs == [(4, 3, 64, 64), (4, 3, 64, 64), (2, 3, 64, 64)]
    assert progress == [(4, 10), (8, 10), (10, 10)]
    assert [r[:2] for r in src.reads] == tr.make_grid(320, 128, 64, 0) and {r[2:] for r in src.reads} == {(64, 64, 7)}
    for b, ls, size_wh, kw in post.calls:
        assert ls == "LS" and size_wh == (64, 64)
        assert kw == {"to_image_px": None, "score_thresh": 0.5, "max_det": 10, "nms_chamfer_px": 20.0,
                      "straighten_2pt": False}


def test_fragments_cut_flags_and_stitch_call(monkeypatch, model):
    recs = {0: [{"points": [[10, 5], [64, 5]], "category_id": 2.0, "score": np.float32(0.75)}],
            1: [{"points": np.array([[0, 5], [30, 5]], np.float32), "category_id": "1", "score": 1}]}
    monkeypatch.setattr(pp, "postprocess", Post(lambda i: recs.get(i, [])))
    flag_calls, stitch_calls = [], []
    real_cut = tr.cut_flags

    def cut(points, *args, **kw):
        flag_calls.append((points.tolist(), args, kw))
        return real_cut(points, *args, **kw)

    def stitch(frags, params, **kw):
        stitch_calls.append((frags, params, kw))
        return []

    monkeypatch.setattr(tr, "cut_flags", cut)
    monkeypatch.setattr(tr, "stitch", stitch)
    tr.predict_tiled(Source(100, 64), model, "LS", 64, 28, CFG, CPU)  # origins (0, 0), (36, 0)
    assert flag_calls == [([[10, 5], [64, 5]], (0, 0, 64, 64, 100, 64), {"eps": 4.0}),
                          ([[0, 5], [30, 5]], (36, 0, 64, 64, 100, 64), {"eps": 4.0})]
    (frags, params, kw), = stitch_calls
    assert params == st.StitchParams() and kw == {"labelspace": "LS", "straighten_2pt": True}
    a, b = frags
    assert a.points.tolist() == [[10, 5], [64, 5]] and b.points.tolist() == [[36, 5], [66, 5]]
    assert (a.category_id, b.category_id) == (2, 1) and type(a.score) is float and b.score == 1.0
    assert a.cut_ends == (False, True) and b.cut_ends == (True, False)
    assert (a.chip_idx, b.chip_idx) == (0, 1)  # the chip's position in the grid

    flag_calls.clear()
    stitch_calls.clear()
    monkeypatch.setattr(pp, "postprocess", Post(lambda i: recs.get(i, [])))
    tr.predict_tiled(Source(100, 64), model, None, 64, 28, dict(CFG, straighten_2pt=False), CPU,
                     stitch_params=st.StitchParams(edge_eps=1.5))
    assert flag_calls[0][2] == {"eps": 1.5} and stitch_calls[0][2]["straighten_2pt"] is False


def _halved_score(real):
    def make(**kw):
        assert list(kw) == ["points", "category_id", "score", "cut_ends", "chip_idx"]
        return real(**dict(kw, score=kw["score"] / 2))
    return make


@pytest.mark.parametrize("name,replace,check", [
    ("affine_translate", lambda real: lambda dx, dy: real(dx + 1, dy),
     lambda a, b, params: a.points.tolist() == [[11, 5], [65, 5]] and b.points.tolist() == [[37, 5], [67, 5]]),
    ("transform_points", lambda real: lambda p, t: real(p, t) + [1, 0],
     lambda a, b, params: a.points.tolist() == [[11, 5], [65, 5]] and b.points.tolist() == [[37, 5], [67, 5]]),
    ("Fragment", _halved_score, lambda a, b, params: (a.score, b.score) == (0.375, 0.5)),
    ("StitchParams", lambda real: lambda: real(edge_eps=2.5), lambda a, b, params: params.edge_eps == 2.5),
], ids=["affine_translate", "transform_points", "Fragment", "StitchParams"])
def test_replaced_names_make_the_fragments(monkeypatch, model, name, replace, check):
    recs = {0: [{"points": [[10, 5], [64, 5]], "category_id": 2, "score": 0.75}],
            1: [{"points": [[0, 5], [30, 5]], "category_id": 1, "score": 1.0}]}
    monkeypatch.setattr(pp, "postprocess", Post(lambda i: recs.get(i, [])))
    seen = []
    monkeypatch.setattr(tr, "stitch", lambda frags, params, **kw: seen.append((frags, params)) or [])
    monkeypatch.setattr(tr, name, replace(getattr(tr, name)))
    tr.predict_tiled(Source(100, 64), model, None, 64, 28, CFG, CPU)  # origins (0, 0), (36, 0)
    ((a, b), params), = seen
    assert check(a, b, params)
    assert (a.cut_ends, b.cut_ends, a.chip_idx, b.chip_idx) == ((False, True), (True, False), 0, 1)


def test_results_are_clipped_at_the_image_size_into_new_arrays(monkeypatch, model):
    W, H = 100, 80
    owned = np.array([[-0.5, 3.0], [W + 2.3, H + 1.0]])
    stitched = [
        {"category_id": 1, "score": 0.9, "points": owned, "cut_ends": (False, True)},
        {"category_id": 1, "score": 0.8, "points": np.array([[5.0, 5.0]]), "cut_ends": (False, False)},
        {"category_id": 2, "score": 0.7, "points": [[-3, -3], [-1, -2]], "cut_ends": (True, True)},
    ]
    monkeypatch.setattr(pp, "postprocess", Post())
    monkeypatch.setattr(tr, "stitch", lambda frags, params, **kw: stitched)
    out = tr.predict_tiled(Source(W, H), model, None, 64, 16, CFG, CPU)
    assert len(out) == 2
    assert list(out[0]) == ["category_id", "score", "points", "cut_ends"]
    assert out[0]["points"].tolist() == [[0.0, 3.0], [W, H]] and out[0]["points"].dtype == np.float64
    assert out[1]["points"].tolist() == [[0, 0], [0, 0]]  # two vertices stay even when they meet
    assert owned.tolist() == [[-0.5, 3.0], [W + 2.3, H + 1.0]]  # stitch's array is not modified


@pytest.mark.parametrize("count", [3, 5])
def test_strict_pairing_of_chips_and_lists(monkeypatch, model, count):
    monkeypatch.setattr(pp, "postprocess", Post(count=count))
    word = "shorter" if count < 4 else "longer"
    with pytest.raises(ValueError, match=f"zip\\(\\) argument 2 is {word} than argument 1"):
        tr.predict_tiled(Source(256, 64), model, None, 64, 0, CFG, CPU, batch_size=4)


def test_empty_grid_and_batch_sizes(monkeypatch, model, runs):
    monkeypatch.setattr(pp, "postprocess", Post())
    got = []
    monkeypatch.setattr(tr, "stitch", lambda frags, params, **kw: got.append(frags) or [])
    monkeypatch.setattr(tr, "make_grid", lambda *a: [])
    src = Source(100, 100)
    progress = []
    assert tr.predict_tiled(src, model, None, 64, 8, {}, CPU, progress=lambda *a: progress.append(a)) == []
    assert got == [[]] and src.reads == [] and runs == [] and progress == []
    monkeypatch.undo()
    monkeypatch.setattr(pp, "postprocess", Post())
    for bad in (0, np.int64(0), False, -1, np.int32(-8), -(2**70)):
        with pytest.raises(ValueError, match=f"^batch_size must be a positive number of chips, got {bad!r}$"):
            tr.predict_tiled(src, model, None, 64, 8, CFG, CPU, batch_size=bad)
    assert src.reads == []
    with pytest.raises(ValueError, match="overlap must be smaller than chip"):
        tr.predict_tiled(src, model, None, 64, 64, CFG, CPU)
    with pytest.raises(KeyError, match="score_thresh"):
        tr.predict_tiled(src, model, None, 64, 8, {"max_det": 3}, CPU)
    assert runs == [(4, 3, 64, 64)]  # the settings are read after the first batch's model run


def test_chips_past_the_edge_are_full_padded_windows(monkeypatch, model, runs):
    seen = []
    monkeypatch.setattr(pp, "postprocess", Post())
    image = np.full((50, 70, 3), 9, np.uint8)
    real_window = tr.ArraySource.window

    class Spy(tr.ArraySource):
        def window(self, *args):
            w = real_window(self, *args)
            seen.append(w)
            return w

    tr.predict_tiled(Spy(image), model, None, 64, 16, CFG, CPU, pad_value=3)
    assert [w.shape for w in seen] == [(64, 64, 3)] * len(seen) and len(seen) == 2
    assert (seen[0][:50, :64] == 9).all() and (seen[0][50:] == 3).all()


@pytest.mark.parametrize("shape", [(0, 40, 3), (30, 0)])
def test_an_image_without_pixels_is_refused(monkeypatch, model, shape):
    monkeypatch.setattr(pp, "postprocess", Post())
    src = tr.ArraySource(np.zeros(shape, np.uint8))
    with pytest.raises(ValueError, match="no pixels"):
        tr.predict_tiled(src, model, None, 64, 8, CFG, CPU)
    with pytest.raises(ValueError, match="no pixels"):
        tr.predict_whole(src, model, None, (64, 64), CFG, CPU)


@pytest.mark.parametrize("rec,expect", [
    ({"points": [[0, 0], [5, 0]], "category_id": 2.0}, (2, 1.0, (False, False))),
    ({"points": [[0, 0], [5, 0]], "category_id": 1, "score": "0.5", "cut_ends": [True, False]}, (1, 0.5, (True, False))),
    ({"points": [[0, 0], [5, 0]], "category_id": 1, "score": 0.25, "cut_ends": (False, True)}, (1, 0.25, (False, True))),
])
def test_preds_to_lines(rec, expect):
    (line,) = tr.preds_to_lines([rec])
    assert isinstance(line, tr.LineInst) and line.points is rec["points"]
    assert (line.category_id, line.score, line.cut_ends) == expect
    assert type(line.category_id) is int and type(line.score) is float


def test_preds_to_lines_through_a_replaced_line_type(monkeypatch):
    calls = []
    monkeypatch.setattr(tr, "LineInst", lambda *a, **kw: calls.append((a, kw)) or "line")
    rec = {"points": [[0, 0], [5, 0]], "category_id": 2.0, "cut_ends": [True, False]}
    assert tr.preds_to_lines([rec]) == ["line"]
    assert calls == [((rec["points"], 2), {"score": 1.0, "cut_ends": (True, False)})]


def test_preds_to_lines_failures():
    assert tr.preds_to_lines([]) == []
    with pytest.raises(TypeError):
        tr.preds_to_lines([{"points": [[0, 0], [1, 1]], "category_id": 1, "score": None}])
    with pytest.raises(KeyError, match="category_id"):
        tr.preds_to_lines([{"points": [[0, 0], [1, 1]]}])


class BrightRowFinder(nn.Module):
    """A tiny real model: the brightest row of each input and its lit span, as one 2-point line."""

    def __init__(self):
        super().__init__()
        self.grey = nn.Conv2d(3, 1, 1, bias=False)
        nn.init.constant_(self.grey.weight, 1 / 3)

    def forward(self, x):
        b, _, h, w = x.shape
        lit = self.grey(x)[:, 0] > 0.5
        rows = lit.float().sum(-1)
        row = rows.argmax(-1)
        span = lit[torch.arange(b), row]
        left = span.float().argmax(-1)
        right = w - 1 - span.flip(-1).float().argmax(-1)
        found = rows.max(-1).values > 0
        y = (row.float() + 0.5) / h
        pts = torch.stack([torch.stack([left.float() / w, y], -1), torch.stack([(right + 1).float() / w, y], -1)], 1)
        logits = torch.where(found, 8.0, -8.0)[:, None, None]
        return {"pred_logits": logits, "pred_points": pts[:, None]}


def _reference(source, model, ls, chip, overlap, batch_size, cfg=CFG):
    """The same run spelled out: batches of chips, records shifted and flagged, one stitch, clipping."""
    grid = tr.make_grid(source.width, source.height, chip, overlap)
    frags = []
    for s in range(0, len(grid), batch_size):
        origins = grid[s : s + batch_size]
        windows = np.stack([source.window(x0, y0, chip, chip, 114) for x0, y0 in origins])
        x = torch.from_numpy(windows.astype(np.float32) / 255.0).permute(0, 3, 1, 2).contiguous()
        with torch.no_grad():
            lists = pp.postprocess(model(x), ls, (chip, chip), score_thresh=cfg["score_thresh"],
                                   max_det=cfg["max_det"], straighten_2pt=False)
        for (x0, y0), recs in zip(origins, lists):
            for r in recs:
                flags = st.cut_flags(r["points"], x0, y0, chip, chip, source.width, source.height, eps=4.0)
                frags.append(st.Fragment(r["points"] + [x0, y0], r["category_id"], r["score"], cut_ends=flags))
    out = st.stitch(frags, st.StitchParams(), labelspace=ls, straighten_2pt=True)
    for r in out:
        r["points"] = np.clip(r["points"], 0, [source.width, source.height])
    return [r for r in out if len(r["points"]) >= 2]


def _assert_same_records(out, ref):
    assert len(out) == len(ref)
    for a, b in zip(out, ref):
        assert list(a) == list(b) == ["category_id", "score", "points", "cut_ends"]
        assert (a["category_id"], a["cut_ends"]) == (b["category_id"], b["cut_ends"])
        assert a["score"] == pytest.approx(b["score"], rel=1e-12)
        np.testing.assert_allclose(a["points"], b["points"], rtol=0, atol=1e-9)


@pytest.fixture
def wire_tif(tmp_path):
    """A 1200 x 700 three-band GeoTIFF with one lit row from x = 100 to 1099 at y = 300."""
    from osgeo import gdal

    pixels = np.zeros((700, 1200), np.uint8)
    pixels[300, 100:1100] = 255
    path = tmp_path / "wire.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 1200, 700, 3, gdal.GDT_Byte, ["TILED=YES", "COMPRESS=DEFLATE"])
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(pixels)
    ds = None
    return path


def test_end_to_end_over_a_raster_larger_than_one_chip(wire_tif):
    ls = LabelSpace([{"id": 1, "name": "wire", "n_points": 2}])
    source = tr.open_source(wire_tif)
    model = BrightRowFinder().eval()
    progress = []
    out = tr.predict_tiled(source, model, ls, 512, 128, CFG, CPU, batch_size=4,
                           progress=lambda d, n: progress.append((d, n)))
    assert progress == [(4, 6), (6, 6)]
    _assert_same_records(out, _reference(source, model, ls, 512, 128, 4))
    # The pieces of the three chip columns are joined into the one line, both ends real.
    assert len(out) == 1 and out[0]["cut_ends"] == (False, False)
    np.testing.assert_allclose(out[0]["points"], [[100, 300.5], [1100, 300.5]], atol=1e-6)


def test_end_to_end_with_the_detector_network(wire_tif):
    mm = pytest.importorskip("tavrel_morlan.models.morlan_model")
    from tavrel_morlan.config import DEFAULTS

    ls = LabelSpace([{"id": 1, "name": "wire", "n_points": 2}, {"id": 2, "name": "road", "n_points": 4}])
    cfg = {k: v for k, v in DEFAULTS["model"].items() if k not in ("name", "heatmap_sigma")}
    torch.manual_seed(0)
    model = mm.MorlanModel(ls, cfg).eval()
    source = tr.open_source(wire_tif)
    eval_cfg = {"score_thresh": 0.0, "max_det": 3}
    out = tr.predict_tiled(source, model, ls, 256, 32, eval_cfg, CPU, batch_size=8)
    assert out  # an untrained network still scores every query above 0
    _assert_same_records(out, _reference(source, model, ls, 256, 32, 8, eval_cfg))
    for r in out:
        assert r["points"].min() >= 0 and (r["points"].max(0) <= [1200, 700]).all()


@contextlib.contextmanager
def address_space_cap(extra_bytes):
    """The process's address space capped at its present size plus `extra_bytes`: a run that
    would take the machine's memory fails at once with MemoryError instead."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    cap = size + extra_bytes if hard == resource.RLIM_INFINITY else min(size + extra_bytes, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


class Stop(Exception):
    pass


def test_a_huge_declared_raster_is_walked_without_building_its_grid(monkeypatch, tmp_path, model, runs):
    side = 2147483647
    vrt = tmp_path / "huge.vrt"
    vrt.write_text(f'<VRTDataset rasterXSize="{side}" rasterYSize="{side}">'
                   '<VRTRasterBand dataType="Byte" band="1"/></VRTDataset>\n')
    source = tr.open_source(vrt)
    assert (source.width, source.height) == (side, side)
    monkeypatch.setattr(pp, "postprocess", Post())
    per_axis = -(-(side - 64) // 56) + 1
    progress = []

    def stop_after_first_batch(done, total):
        progress.append((done, total))
        raise Stop

    tracemalloc.start()
    try:
        with address_space_cap(1 << 30):
            grid = tr.make_grid(side, side, 64, 8)
            grid_peak = tracemalloc.get_traced_memory()[1]
            with pytest.raises(Stop):
                tr.predict_tiled(source, model, None, 64, 8, CFG, CPU, progress=stop_after_first_batch)
        run_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(grid) == per_axis**2 and grid[-1] == (side - 64, side - 64)
    assert grid_peak < 16 << 10  # the grid holds no origins
    assert runs == [(8, 3, 64, 64)] and progress == [(8, per_axis**2)]
    assert run_peak < 8 << 20  # one batch of windows and the stretch's sample, whatever the declared size


@pytest.mark.parametrize("window, got", [
    (np.zeros((64, 64, 3), np.float32), "a (64, 64, 3) float32 array"),
    (np.zeros((32, 32, 3), np.uint8), "a (32, 32, 3) uint8 array"),
    (np.zeros((64, 64, 4), np.uint8), "a (64, 64, 4) uint8 array"),
    (np.zeros((64, 64, 3), np.uint8).tolist(), "list"),
])
def test_windows_other_than_the_chip_in_rgb_bytes_are_refused_before_the_model_runs(monkeypatch, runs, model,
                                                                                      window, got):
    monkeypatch.setattr(pp, "postprocess", Post())

    class Odd(tr.ImageSource):
        def window(self, *args):
            return window

    with pytest.raises((TypeError, ValueError)) as err:
        tr.predict_tiled(Odd(100, 70), model, None, 64, 8, CFG, CPU, pad_value=7)
    assert str(err.value).startswith("source.window(0, 0, 64, 64, 7) must return ") and str(err.value).endswith(got)
    assert runs == []

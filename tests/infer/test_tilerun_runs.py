import contextlib
import sys
from collections import defaultdict

import numpy as np
import pytest
import torch

from tavrel_morlan.infer import postprocess as pp
from tavrel_morlan.infer import tilerun as tr

CPU = torch.device("cpu")


class FakeDevice:
    def __init__(self, type):
        self.type = type


def test_to_tensor_layout_and_values():
    a = np.zeros((4, 6, 3), np.uint8)
    b = np.zeros((4, 6, 3), np.uint8)
    b[1, 2] = (255, 51, 0)
    t = tr._to_tensor([a, b], CPU)
    assert t.shape == (2, 3, 4, 6) and t.dtype == torch.float32 and t.is_contiguous()
    assert [t[1, c, 1, 2].item() for c in range(3)] == pytest.approx([1.0, 0.2, 0.0])


@pytest.mark.parametrize("chips", [
    [np.random.default_rng(1).integers(0, 256, (5, 7, 3), dtype=np.uint8) for _ in range(3)],
    [np.random.default_rng(2).integers(0, 256, (7, 5, 3), dtype=np.uint8).transpose(1, 0, 2)],  # not contiguous
    (np.random.default_rng(3).integers(0, 256, (5, 7, 3)).astype(np.int32),),
])
def test_to_tensor_equals_the_array_library_to_the_bit(chips):
    ref = torch.from_numpy(np.stack(chips).astype(np.float32) / 255.0).permute(0, 3, 1, 2).contiguous()
    assert torch.equal(tr._to_tensor(chips, CPU), ref)


@pytest.mark.parametrize("chips", [[], [np.zeros((4, 4, 3), np.uint8), np.zeros((4, 5, 3), np.uint8)]])
def test_to_tensor_refuses_empty_and_ragged_batches(chips):
    with pytest.raises(ValueError):
        tr._to_tensor(chips, CPU)


@pytest.fixture
def autocast_log(monkeypatch):
    log = []

    @contextlib.contextmanager
    def fake_autocast(device_type, dtype):
        log.append(("enter", device_type, dtype))
        try:
            yield
        finally:
            log.append(("exit",))

    monkeypatch.setattr(torch, "autocast", fake_autocast)
    return log


@pytest.mark.parametrize("device,amp,dtype", [
    (FakeDevice("cpu"), "bf16", None), (CPU, "fp16", None),
    (FakeDevice("cuda"), "bf16", torch.bfloat16), (FakeDevice("cuda"), "fp16", torch.float16),
    (FakeDevice("cuda"), "fp32", None), (FakeDevice("cuda"), "BF16", None), (FakeDevice("cuda"), "", None),
])
def test_amp_matrix(autocast_log, device, amp, dtype):
    seen = []
    out = tr._run(lambda x: seen.append(list(autocast_log)) or {"y": x}, "images", device, amp)
    assert out == {"y": "images"}
    if dtype is None:
        assert autocast_log == [] and seen == [[]]
    else:
        assert seen == [[("enter", "cuda", dtype)]] and autocast_log[-1] == ("exit",)


def test_autocast_is_left_when_the_model_raises(autocast_log):
    def boom(x):
        raise ZeroDivisionError("model failed")

    with pytest.raises(ZeroDivisionError, match="model failed"):
        tr._run(boom, None, FakeDevice("cuda"), "bf16")
    assert autocast_log[-1] == ("exit",)
    with pytest.raises(AttributeError):
        tr._run(lambda x: {}, None, "cuda", "bf16")


class Recorder:
    """Stands in for the post-processor and remembers every call."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, outputs, labelspace, size_wh, **kwargs):
        self.calls.append((outputs, labelspace, size_wh, kwargs))
        if self.result is not None:
            return self.result
        return [[] for _ in range(outputs["n"])]


def _model(log=None):
    def run(x):
        if log is not None:
            log.append((tuple(x.shape), torch.is_grad_enabled()))
        return {"n": x.shape[0]}
    return run


@pytest.mark.parametrize("cfg,expect", [
    ({"score_thresh": 0.3, "max_det": 100}, (0.3, 100, 20.0, True)),
    # a defaultdict's factory is not asked for the optional keys, and nothing is added to it
    (defaultdict(float, score_thresh=0.3, max_det=100), (0.3, 100, 20.0, True)),
    ({"score_thresh": 1, "max_det": 100.9, "straighten_2pt": 0, "nms_chamfer_px": 5}, (1.0, 100, 5.0, False)),
    ({"score_thresh": "0.25", "max_det": "7", "straighten_2pt": "no"}, (0.25, 7, 20.0, True)),
])
def test_predict_whole_settings_and_post_call(monkeypatch, cfg, expect):
    post = Recorder(result=[["the list"]])
    monkeypatch.setattr(pp, "postprocess", post)
    log = []
    src = tr.ArraySource(np.zeros((30, 60, 3), np.uint8))
    before = dict(cfg)
    out = tr.predict_whole(src, _model(log), "LS", (32, 48), cfg, CPU)
    assert dict(cfg) == before
    assert out is post.result[0]
    assert log == [((1, 3, 32, 48), False)]
    (outputs, ls, size_wh, kw), = post.calls
    assert outputs == {"n": 1} and ls == "LS" and size_wh == (48, 32)
    assert list(kw) == ["to_image_px", "score_thresh", "max_det", "nms_chamfer_px", "straighten_2pt"]
    got = (kw["score_thresh"], kw["max_det"], kw["nms_chamfer_px"], kw["straighten_2pt"])
    assert got == expect and [type(v) for v in got] == [float, int, float, bool]
    (M,) = kw["to_image_px"]
    np.testing.assert_allclose([M @ [0, 4, 1], M @ [48, 28, 1]], [[0, 0, 1], [60, 30, 1]])  # image corners


def test_predict_whole_letterbox_defaults_and_untouched_records(monkeypatch):
    seen = {}
    real = tr.Letterbox

    def letterbox(size_hw, pad_value):
        seen["args"] = (size_hw, pad_value)
        return real(size_hw, pad_value)

    monkeypatch.setattr(tr, "Letterbox", letterbox)
    rec = {"points": np.array([[-5.0, 1e6], [3.0, 4.0]]), "category_id": 1, "score": 0.9}
    monkeypatch.setattr(pp, "postprocess", Recorder(result=[[rec]]))
    out = tr.predict_whole(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), _model(), None, (16, 16),
                           {"score_thresh": 0.5, "max_det": 3}, CPU)
    assert seen["args"] == ((16, 16), 114)
    assert out[0] is rec and out[0]["points"][0, 1] == 1e6  # nothing clipped or copied


def test_predict_whole_through_a_replaced_sample(monkeypatch):
    seen = []
    real = tr.Sample

    def sample(**kw):
        seen.append(kw)
        return real(**dict(kw, image=kw["image"] + 1))

    monkeypatch.setattr(tr, "Sample", sample)
    monkeypatch.setattr(pp, "postprocess", Recorder())
    pixels = []
    tr.predict_whole(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)),
                     lambda x: pixels.append((x[0, :, 4, 4] * 255).round().tolist()) or {"n": 1}, None, (16, 16),
                     {"score_thresh": 0.5, "max_det": 3}, CPU)
    (kw,) = seen
    assert list(kw) == ["image", "lines"] and kw["lines"] == [] and kw["image"].shape == (8, 8, 3)
    assert pixels == [[1.0] * 3]  # the model saw the replacement's image


def test_predict_whole_failures(monkeypatch):
    monkeypatch.setattr(pp, "postprocess", Recorder())
    log = []
    src = tr.ArraySource(np.zeros((8, 8, 3), np.uint8))
    with pytest.raises(KeyError, match="max_det"):
        tr.predict_whole(src, _model(log), None, (16, 16), {"score_thresh": 0.5}, CPU)
    assert len(log) == 1 and torch.is_grad_enabled()

    def failing(x):
        assert not torch.is_grad_enabled()
        raise RuntimeError("broken model")

    with pytest.raises(RuntimeError, match="broken model"):
        tr.predict_whole(src, failing, None, (16, 16), {"score_thresh": 0.5, "max_det": 1}, CPU)
    assert torch.is_grad_enabled()  # the no-gradient region is left on failure too

    class Unread(tr.ImageSource):
        def window(self, *a):
            raise AssertionError("pixels read before the post-processor was bound")

    monkeypatch.setitem(sys.modules, "tavrel_morlan.infer.postprocess", None)
    with pytest.raises(ImportError):
        tr.predict_whole(Unread(8, 8), _model(), None, (16, 16), {"score_thresh": 0.5, "max_det": 1}, CPU)


@pytest.mark.parametrize("predict", [
    lambda src, model: tr.predict_whole(src, model, None, (16, 16), {"score_thresh": 0.5, "max_det": 1}, CPU),
    lambda src, model: tr.predict_tiled(src, model, None, 8, 0, {"score_thresh": 0.5, "max_det": 1}, CPU,
                                        batch_size=2),
], ids=["whole", "tiled"])
def test_predictions_go_through_the_module_conversion_and_run(monkeypatch, predict):
    monkeypatch.setattr(pp, "postprocess", Recorder())
    calls = []
    real_tensor, real_run = tr._to_tensor, tr._run
    monkeypatch.setattr(tr, "_to_tensor", lambda chips, device: calls.append(("tensor", len(chips))) or
                        real_tensor(chips, device))
    monkeypatch.setattr(tr, "_run", lambda fn, images, device, amp: calls.append(("run", amp)) or
                        real_run(fn, images, device, amp))
    predict(tr.ArraySource(np.zeros((8, 16, 3), np.uint8)), _model())
    assert calls in ([("tensor", 1), ("run", "bf16")], [("tensor", 2), ("run", "bf16")])

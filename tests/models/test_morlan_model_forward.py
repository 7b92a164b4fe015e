"""MorlanModel forward pass: output layout per mode, denoising path, level cache, dtypes, gradients."""

import os
import subprocess
import sys

import pytest
import torch
import torch.nn as nn

from morlan_model_fixtures import K, P, images, labelspace, section, targets
from tavrel_morlan.models import morlan_model as mm
from tavrel_morlan.models.morlan_model import MorlanModel

N = 5  # num_instances of the tiny section


def build(**changes):
    torch.manual_seed(0)
    return MorlanModel(labelspace(), section(**changes))


class Spy(nn.Module):
    """Wraps a sub-network, records every call and can rewrite its result."""

    def __init__(self, inner, rewrite=None):
        super().__init__()
        self.inner = inner
        self.rewrite = rewrite
        self.calls = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        out = self.inner(*args, **kwargs)
        return self.rewrite(out) if self.rewrite else out

    def __getattr__(self, name):
        try:
            return super().__getattr__(name)
        except AttributeError:
            return getattr(self.inner, name)


BASE = ["pred_logits", "pred_points", "aux_outputs"]


@pytest.mark.parametrize("training, with_targets, changes, keys, uses_dn", [
    (True, True, {}, BASE + ["heatmap_logits", "dn_outputs"], True),
    (True, True, {"aux_heatmap": False}, BASE + ["dn_outputs"], True),
    (True, False, {}, BASE + ["heatmap_logits", "dn_outputs"], False),
    (False, True, {}, BASE + ["heatmap_logits", "dn_outputs"], False),
    (True, True, {"denoising": None}, BASE + ["heatmap_logits", "dn_outputs"], False),
    (True, True, {"cross_attn": "dense", "coarse_self_attn_layers": 0}, BASE + ["heatmap_logits", "dn_outputs"], True),
])
def test_output_layout(training, with_targets, changes, keys, uses_dn):
    model = build(**changes).train(training)
    model.decoder = Spy(model.decoder)
    tgt = targets() if with_targets else None
    out = model(images(), tgt)
    assert list(out) == keys
    assert out["pred_logits"].shape == (2, N, K)
    assert out["pred_points"].shape == (2, N, P, 2) and out["pred_points"].dtype == torch.float32
    assert len(out["aux_outputs"]) == 1
    for layer in out["aux_outputs"]:
        assert list(layer) == ["pred_logits", "pred_points"]
        assert layer["pred_logits"].shape == (2, N, K) and layer["pred_points"].shape == (2, N, P, 2)
    if "heatmap_logits" in keys:
        assert out["heatmap_logits"].shape == (2, K, 16, 16)  # H/4 x W/4 of 64 x 64 images
    (args, kwargs), = model.decoder.calls
    assert list(kwargs) == ["memory_pos", "attn_mask"]
    if not uses_dn:
        assert out["dn_outputs"] is None and kwargs["attn_mask"] is None
        assert args[0].shape[1] == N * P
        return
    dn = out["dn_outputs"]
    assert list(dn) == ["pred_logits", "pred_points", "aux_outputs", "dn_meta"]
    meta = dn["dn_meta"]
    n_dn = meta["num_instances"]
    # two real instances at most in an image, two groups of positives and negatives
    assert (meta["num_groups"], meta["dn_per_group"], n_dn) == (2, 4, 8)
    assert dn["pred_logits"].shape == (2, n_dn, K) and dn["pred_points"].shape == (2, n_dn, P, 2)
    assert len(dn["aux_outputs"]) == 1 and dn["aux_outputs"][0]["pred_points"].shape == (2, n_dn, P, 2)
    q = N * P + n_dn * P
    mask = kwargs["attn_mask"]
    assert mask.shape == (q, q) and mask.dtype == torch.bool
    assert not mask[: N * P, : N * P].any() and mask[: N * P, N * P:].all()
    assert not mask[N * P: N * P + 4 * P, N * P: N * P + 4 * P].any() and mask[N * P:N * P + 4 * P, N * P + 4 * P:].all()
    assert args[0].shape == (2, q, 32) and args[2].shape == (2, q, 2)


def test_denoising_meta_is_the_generators_object_and_heads_serve_their_layer():
    model = build(decoder_layers=3)
    returned = []
    model.dn = Spy(model.dn, rewrite=lambda r: returned.append(r) or r)
    seen = []
    for i, head in enumerate(model.class_heads):
        head.register_forward_hook(lambda mod, inp, out, i=i: seen.append((i, inp[0].shape[1])))
    out = model(images(), targets())
    meta = returned[0][3]
    assert out["dn_outputs"]["dn_meta"] is meta
    args, _ = model.dn.calls[0]
    assert args[1] == 2 and type(args[1]) is int
    assert args[2] is model.query_embed.pt_content.weight and args[3] is model.query_embed.pt_pos.weight
    n_dn = meta["num_instances"] * P
    assert seen == [(0, N * P), (1, N * P), (2, N * P), (0, n_dn), (1, n_dn), (2, n_dn)]


def test_generator_returning_none_means_no_denoising():
    model = build()
    model.decoder = Spy(model.decoder)
    empty = targets(real=((), ()))
    out = model(images(), empty)
    assert out["dn_outputs"] is None
    (args, kwargs), = model.decoder.calls
    assert kwargs["attn_mask"] is None and args[0].shape[1] == N * P


def test_export_mode_shrinks_the_result_only():
    model = build()
    model.dn = Spy(model.dn)
    heads_run = []
    for head in model.class_heads:
        head.register_forward_hook(lambda *a: heads_run.append(1))
    model.export_mode = True
    out = model(images(), targets())
    assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "dn_outputs"]
    assert out["aux_outputs"] == [] and out["dn_outputs"] is None
    assert model.dn.calls == []
    assert len(heads_run) == 2  # every layer still runs its head


def test_single_layer_has_empty_aux_lists():
    out = build(decoder_layers=1)(images(), targets())
    assert out["aux_outputs"] == [] and out["dn_outputs"]["aux_outputs"] == []


def test_memory_assembly_matches_the_components():
    model = build(cross_attn="dense").eval()
    model.decoder = Spy(model.decoder)
    imgs = images(1, 64, 96)
    with torch.no_grad():
        model(imgs)
        fpn = model.neck(model.backbone(model.normalizer(imgs)))
        maps = list(fpn[-2:])
        maps[-1] = model.coarse_encoder(maps[-1], model.pos2d(maps[-1]))
    (args, kwargs), = model.decoder.calls
    content, pos, ref, memory, shapes, wh = args
    assert shapes == [(4, 6), (2, 3)] and all(type(v) is int for s in shapes for v in s)
    flat = torch.cat([m.flatten(2).transpose(1, 2) for m in maps], 1)
    assert torch.allclose(memory, flat)
    pos_ref = torch.cat([model.pos2d(m).flatten(2).transpose(1, 2) + model.level_embed[l].view(1, 1, -1)
                         for l, m in enumerate(maps)], 1)
    assert torch.allclose(kwargs["memory_pos"], pos_ref)
    assert wh.tolist() == [[6.0, 4.0], [3.0, 2.0]] and wh.dtype == torch.float32


def test_without_level_embed_memory_pos_is_none():
    model = build(cross_attn="Dense")
    model.decoder = Spy(model.decoder)
    model(images())
    assert model.decoder.calls[0][1]["memory_pos"] is None


def test_single_map_heatmap_sees_the_neck_map():
    model = build(out_indices=[1], num_levels=1, coarse_self_attn_layers=1).eval()
    model.heatmap_head = Spy(model.heatmap_head)
    model.decoder = Spy(model.decoder)
    imgs = images()
    with torch.no_grad():
        model(imgs)
        neck_map = model.neck(model.backbone(model.normalizer(imgs)))[0]
    hm_in = model.heatmap_head.calls[0][0][0]
    assert torch.equal(hm_in, neck_map)
    memory = model.decoder.calls[0][0][3]
    assert not torch.allclose(memory, neck_map.flatten(2).transpose(1, 2))  # the coarse encoder's output


def test_level_cache_identity():
    model = build().eval()
    assert model._level_cache is None
    with torch.no_grad():
        model(images())
        first = model._level_cache[1]
        model(images())
        assert model._level_cache[1] is first
        model(images(h=96))
        assert model._level_cache[1] is not first
        assert model._level_cache[0] == ((6, 4), (3, 2))
    shapes = [(6, 4), (3, 2)]
    cached = model._level_wh(shapes, torch.zeros(1, dtype=torch.float64))
    assert model._level_wh([[6, 4], [3, 2]], torch.zeros(1)) is not cached  # lists are not tuples
    again = model._level_wh(list(shapes), torch.zeros(1, dtype=torch.float16))
    assert again is model._level_wh(tuple(shapes), torch.zeros(2))


def test_eval_pass_is_deterministic_and_training_follows_the_seed():
    model = build(dropout=0.3).eval()
    state = torch.get_rng_state()
    with torch.no_grad():
        a, b = model(images(), targets()), model(images(), targets())
    assert torch.equal(torch.get_rng_state(), state)  # evaluation draws nothing
    assert torch.equal(a["pred_points"], b["pred_points"]) and torch.equal(a["pred_logits"], b["pred_logits"])
    model.train()
    torch.manual_seed(11)
    c = model(images(), targets())
    torch.manual_seed(11)
    d = model(images(), targets())
    assert torch.equal(c["dn_outputs"]["pred_points"], d["dn_outputs"]["pred_points"])


class _HalfDecoder(nn.Module):
    """Stands in for the decoder: bfloat16 features and float16 points."""

    def __init__(self, layers=2):
        super().__init__()
        self.layers = layers
        self.calls = []

    def forward(self, content, pos, ref, memory, shapes, wh, memory_pos=None, attn_mask=None):
        self.calls.append(ref)
        hs = [content.to(torch.bfloat16) + 1.0 * l for l in range(self.layers)]
        pts = [ref.to(torch.float16) for _ in range(self.layers)]
        return hs, pts


def test_dtype_rules_with_a_reduced_precision_decoder():
    model = build()
    model.class_heads = nn.ModuleList(m.to(torch.bfloat16) for m in model.class_heads)
    model.decoder = _HalfDecoder()
    qe = model.query_embed
    model.query_embed = Spy(qe, rewrite=lambda o: (o[0], o[1], o[2].double()))
    model.query_embed.pt_content, model.query_embed.pt_pos = qe.pt_content, qe.pt_pos
    out = model(images(), targets())
    assert out["pred_points"].dtype == torch.float32
    assert out["dn_outputs"]["pred_points"].dtype == torch.float32
    assert out["pred_logits"].dtype == torch.bfloat16
    assert model.decoder.calls[-1].dtype == torch.float32  # joined with the denoising references
    model.eval()
    model(images(), targets())
    assert model.decoder.calls[-1].dtype == torch.float64  # passed on as the embedding made it


def test_points_are_views_when_float32_and_copies_otherwise():
    model = build()
    hs = [torch.randn(2, 3 * P + 2 * P, 32)]
    pts = torch.rand(2, 2, 3 * P + 2 * P).transpose(1, 2)  # not viewable as (B, n, P, 2)
    out = model._split_outputs(hs, [pts], 3 * P, 5 * P)
    assert torch.equal(out[0]["pred_points"], pts[:, 3 * P:].reshape(2, 2, P, 2))
    flat = torch.rand(2, 5 * P, 2)
    view = model._split_outputs(hs, [flat], 0, 3 * P)[0]["pred_points"]
    assert view.shape == (2, 3, P, 2) and view.data_ptr() == flat.data_ptr()
    zero = model._split_outputs(hs, [flat], 2 * P, 2 * P)[0]
    assert zero["pred_points"].shape == (2, 0, P, 2) and zero["pred_logits"].shape == (2, 0, K)


@pytest.mark.parametrize("hs_len, pts_len, error, text", [
    (2, 1, ValueError, "zip() argument 2 is shorter than argument 1"),
    (1, 2, ValueError, "zip() argument 2 is longer than argument 1"),
    (3, 3, IndexError, "index 2 is out of range"),
])
def test_split_errors(hs_len, pts_len, error, text):
    model = build()
    hs = [torch.randn(1, 2 * P, 32)] * hs_len
    pts = [torch.rand(1, 2 * P, 2)] * pts_len
    with pytest.raises(error) as err:
        model._split_outputs(hs, pts, 0, 2 * P)
    assert text in str(err.value)


def test_split_without_vertex_slots_raises_instead_of_trapping():
    model = build()
    model.p_max = 0
    with pytest.raises(ZeroDivisionError):
        model._split_outputs([torch.randn(1, 0, 32)], [torch.rand(1, 0, 2)], 0, 0)


def test_tensor_library_errors_reach_the_caller_plainly():
    model = build()
    with pytest.raises(RuntimeError) as err:
        model._split_outputs([torch.randn(1, 2 * P, 32)], [torch.rand(1, 2 * P, 3)], 0, 2 * P)
    assert "invalid for input of size 24" in str(err.value)
    assert "Exception raised from" not in str(err.value)  # no C++ backtrace
    with pytest.raises(TypeError, match="images must be a tensor, got list"):
        model([[0.0]])


def test_missing_outside_name_fails_the_import():
    code = (
        "import sys, types\n"
        "stub = types.ModuleType('tavrel_morlan.models.heads')\n"
        "stub.ClassHead = object\n"
        "sys.modules['tavrel_morlan.models.heads'] = stub\n"
        "try:\n"
        "    import tavrel_morlan.models.morlan_model\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=root))
    assert res.stdout.strip() == "cannot import name 'LineHeatmapHead' from 'tavrel_morlan.models.heads'"


def test_component_result_counts_are_checked():
    model = build()
    model.query_embed = Spy(model.query_embed, rewrite=lambda o: o[:2])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        model(images())
    model = build()
    model.decoder = Spy(model.decoder, rewrite=lambda o: (o[0], o[1], None))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        model(images())
    model = build()
    model.decoder = Spy(model.decoder, rewrite=lambda o: ([], []))
    with pytest.raises(IndexError):
        model(images())


def test_replaced_outside_class_is_used(monkeypatch):
    made = []

    class CountingHead(mm.ClassHead):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(mm, "ClassHead", CountingHead)
    model = build()
    assert made == [(32, K, P), (32, K, P)]
    assert all(type(h) is CountingHead for h in model.class_heads)


@pytest.mark.parametrize("changes", [{}, {"cross_attn": "dense", "iterative_refine": False}])
def test_backward_reaches_every_parameter(changes):
    model = build(dropout=0.1, num_levels=3, **changes)  # every pyramid map in use
    out = model(images(), targets())
    layers = [out] + out["aux_outputs"] + [out["dn_outputs"]] + out["dn_outputs"]["aux_outputs"]
    loss = out["heatmap_logits"].mean()
    for layer in layers:
        loss = loss + layer["pred_logits"].mean() + layer["pred_points"].mean()
    loss.backward()
    missing = [n for n, p in model.named_parameters() if p.requires_grad and p.grad is None]
    assert missing == []
    assert all(torch.isfinite(p.grad).all() for p in model.parameters())


def test_subclass_and_plain_call():
    class Sub(MorlanModel):
        pass

    torch.manual_seed(0)
    model = Sub(labelspace(), section())
    assert isinstance(model, nn.Module) and isinstance(model, MorlanModel)
    out = model.eval()(images(1))
    assert out["pred_points"].shape == (1, N, P, 2)
    assert ((out["pred_points"] >= 0) & (out["pred_points"] <= 1)).all()


@pytest.mark.parametrize("cross_attn", ["deformable", "dense"])
def test_under_autocast_points_stay_float32(cross_attn):
    model = build(cross_attn=cross_attn)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = model(images(), targets())
    assert out["pred_logits"].dtype == torch.bfloat16
    assert out["pred_points"].dtype == out["dn_outputs"]["pred_points"].dtype == torch.float32
    (out["pred_points"].mean() + out["pred_logits"].float().mean()).backward()


def test_whole_model_copies_and_pickles(tmp_path):
    import copy

    model = build().eval()
    with torch.no_grad():
        ref = model(images(1))["pred_points"]
        for other in (copy.deepcopy(model), _saved_and_loaded(model, tmp_path / "m.pt")):
            assert type(other) is MorlanModel and other.labelspace.p_max == P
            assert torch.equal(other(images(1))["pred_points"], ref)


def _saved_and_loaded(model, path):
    torch.save(model, path)
    return torch.load(path)

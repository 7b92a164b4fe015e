import math
import re

import pytest
import torch

from criterion_fixtures import K, P, labelspace, layer, random_targets
from tavrel_morlan.losses import criterion as C

BASE = ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
DN = ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]


def outputs(b=2, n=6, n_aux=0, heatmap=False, dn_aux=None, seed=0):
    out = layer(b, n, seed=seed, requires_grad=True)
    out["aux_outputs"] = [layer(b, n, seed=seed + 1 + i, requires_grad=True) for i in range(n_aux)]
    if heatmap:
        out["heatmap_logits"] = torch.randn(b, K, 4, 4, requires_grad=True)
    if dn_aux is not None:
        dn = layer(b, 4, seed=seed + 50, requires_grad=True)
        dn["aux_outputs"] = [layer(b, 4, seed=seed + 60 + i, requires_grad=True) for i in range(dn_aux)]
        dn["dn_meta"] = {"gt_index": torch.tensor([[0, 1, 0, 1]] * b),
                         "is_negative": torch.tensor([[False, False, True, True]] * b)}
        out["dn_outputs"] = dn
    return out


def targets(b=2, heatmap=False):
    t = random_targets(b, 2, seed=7)
    if heatmap:
        t["heatmap"] = torch.rand(b, K, 4, 4)
    return t


def make(cfg=None, layers=4):
    return C.MorlanCriterion(labelspace(), cfg, layers)


def test_key_order_with_every_group():
    losses = make()(outputs(n_aux=3, heatmap=True, dn_aux=1), targets(heatmap=True))
    expected = BASE + [f"{k}_l{i}" for i in range(3) for k in BASE] + ["loss_hm_bce", "loss_hm_dice"] + DN + ["loss_total"]
    assert list(losses) == expected
    assert all(v.dtype == torch.float32 and v.dim() == 0 for v in losses.values())


@pytest.mark.parametrize("aux", ["missing", None, []])
def test_no_auxiliary_layers(aux):
    out = outputs()
    if aux == "missing":
        del out["aux_outputs"]
    else:
        out["aux_outputs"] = aux
    losses = make()(out, targets())
    assert not any(re.search(r"_l\d", k) for k in losses)
    assert list(losses) == BASE + ["loss_total"]


@pytest.mark.parametrize("hm_out, hm_target", [(True, False), (False, True), (True, None)])
def test_heatmap_terms_need_both_tensors(hm_out, hm_target):
    out, t = outputs(heatmap=hm_out), targets(heatmap=bool(hm_target))
    if hm_target is None:
        t["heatmap"] = None
    assert "loss_hm_bce" not in make()(out, t)


def test_heatmap_terms_are_the_pair_of_heatmap_loss():
    from tavrel_morlan.losses.heatmap import heatmap_loss
    out, t = outputs(heatmap=True), targets(heatmap=True)
    losses = make()(out, t)
    bce, dice = heatmap_loss(out["heatmap_logits"], t["heatmap"])
    assert losses["loss_hm_bce"].item() == bce.item() and losses["loss_hm_dice"].item() == dice.item()


def test_denoising_sums_over_layers():
    out, t = outputs(dn_aux=5), targets()
    crit = make()
    losses = crit(out, t)
    dn = out["dn_outputs"]
    layers = [dn] + dn["aux_outputs"]
    meta = dn["dn_meta"]
    per_layer = [crit._dn_losses(l["pred_logits"], l["pred_points"], t, meta["gt_index"], meta["is_negative"]) for l in layers]
    for key in DN:
        expected = per_layer[0][key]
        for terms in per_layer[1:]:
            expected = expected + terms[key]
        assert losses[key].item() == expected.item()
    single = outputs(dn_aux=0)
    assert make()(single, t)["loss_dn_cls"].item() == crit._dn_losses(
        single["dn_outputs"]["pred_logits"], single["dn_outputs"]["pred_points"], t,
        meta["gt_index"], meta["is_negative"])["loss_dn_cls"].item()


@pytest.mark.parametrize("dn", ["missing", None])
def test_no_denoising_keys_without_dn_outputs(dn):
    out = outputs()
    if dn is None:
        out["dn_outputs"] = None
    assert not any(k.startswith("loss_dn_") for k in make()(out, targets()))


def test_total_is_the_weighted_sum_in_key_order_and_reads_weights_live():
    crit = make({"aux_weight": 0.3, "dn_weight": 0.7})
    out, t = outputs(n_aux=2, heatmap=True, dn_aux=1), targets(heatmap=True)
    crit.weights["loss_cls"] = 0.0
    losses = crit(out, t)
    assert list(losses)[-1] == "loss_total"
    total = torch.zeros(())
    for key, value in list(losses.items())[:-1]:
        total = total + crit.weights[key] * value
    assert losses["loss_total"].item() == total.item()
    losses["loss_total"].backward()
    assert all(out[k].grad is not None for k in ("pred_logits", "pred_points", "heatmap_logits"))
    assert out["dn_outputs"]["aux_outputs"][0]["pred_points"].grad is not None


def test_focal_parameters_and_one_to_many_k_are_read_live():
    crit = make()
    out, t = outputs(n_aux=1), targets()
    before = crit(out, t)["loss_cls"].item()
    crit.focal_alpha = 0.9
    assert crit(out, t)["loss_cls"].item() != before

    ks = []

    class Spy(C.MorlanCriterion):
        def _matched_losses(self, logits, points, targets, k=1):
            ks.append(k)
            return super()._matched_losses(logits, points, targets, k=k)

    spy = Spy(labelspace(), {"one_to_many_k": 0}, 3)
    spy(outputs(n_aux=2), t)
    spy.one_to_many_k = 3
    spy(outputs(n_aux=2), t)
    assert ks == [1, 1, 1, 1, 3, 3]  # the final layer always keeps the default


def test_reduced_precision_outputs_are_scored_in_float32():
    out, t = outputs(n_aux=1, dn_aux=0), targets()
    for lay in [out, out["aux_outputs"][0], out["dn_outputs"]]:
        lay["pred_logits"] = lay["pred_logits"].detach().bfloat16()
    losses = make()(out, t)
    assert all(v.dtype == torch.float32 for v in losses.values())
    with torch.autocast("cpu", dtype=torch.bfloat16):
        under_autocast = make()(out, t)
    assert all(under_autocast[k].item() == v.item() for k, v in losses.items())


def test_non_finite_components_are_named_in_order():
    class Broken(C.MorlanCriterion):
        def _matched_losses(self, logits, points, targets, k=1):
            out = super()._matched_losses(logits, points, targets, k=k)
            self.calls = getattr(self, "calls", 0) + 1
            if self.calls == 3:  # the second auxiliary layer
                out["loss_points"] = out["loss_points"] * math.nan
            return out

        def _dn_losses(self, *args):
            out = super()._dn_losses(*args)
            out["loss_dn_pad"] = out["loss_dn_pad"] + math.inf
            return out

    crit = Broken(labelspace(), {"points": 0.0}, 3)  # a zero weight still raises
    with pytest.raises(ValueError) as e:
        crit(outputs(n_aux=2, dn_aux=0), targets())
    assert str(e.value) == "non-finite loss component(s): loss_points_l1, loss_dn_pad"


@pytest.mark.parametrize("where, name", [
    ("pred", "pred"), ("aux", "aux_outputs[1]"), ("dn", "dn_outputs[0]"), ("dn_aux", "dn_outputs[2]"),
])
def test_layer_names_head_the_shape_errors(where, name):
    out = outputs(n_aux=2, dn_aux=2)
    bad = torch.zeros(2, 6, K + 1)
    {"pred": out, "aux": out["aux_outputs"][1], "dn": out["dn_outputs"],
     "dn_aux": out["dn_outputs"]["aux_outputs"][1]}[where]["pred_logits"] = bad
    with pytest.raises(ValueError, match="^" + re.escape(f"{name}: pred_logits must be (B, N, {K}), got ")):
        make()(out, targets())


def test_missing_keys():
    out = outputs(dn_aux=0)
    del out["dn_outputs"]["dn_meta"]
    with pytest.raises(KeyError, match="dn_meta"):
        make()(out, targets())
    # gt_index is read before is_negative
    for meta, missing in [({}, "gt_index"), ({"gt_index": torch.zeros(2, 4, dtype=torch.long)}, "is_negative")]:
        out["dn_outputs"]["dn_meta"] = meta
        with pytest.raises(KeyError) as e:
            make()(out, targets())
        assert e.value.args == (missing,)
    out = outputs()
    del out["aux_outputs"]
    out["aux_outputs"] = [{"pred_logits": torch.zeros(2, 6, K)}]
    with pytest.raises(KeyError, match="pred_points"):
        make()(out, targets())


def test_caller_tensors_stay_unchanged():
    out, t = outputs(n_aux=1, dn_aux=1), targets()
    snapshot = {k: v.clone() for k, v in t.items()}
    make({"one_to_many_k": 2})(out, t)
    assert all(torch.equal(t[k], v) for k, v in snapshot.items())

import copy
import subprocess
import sys
import textwrap

import pytest
import torch

from criterion_fixtures import labelspace
from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.losses import criterion as C
from tavrel_morlan.losses.matcher import PolylineHungarianMatcher

BASE = ["loss_cls", "loss_points", "loss_dir", "loss_pad"]


def test_module_constants():
    assert list(C.LAYER_TERMS.items()) == [("loss_cls", "cls"), ("loss_points", "points"),
                                           ("loss_dir", "direction"), ("loss_pad", "pad")]
    assert list(C._DN_KEY.items()) == [("loss_cls", "loss_dn_cls"), ("loss_points", "loss_dn_points"),
                                       ("loss_dir", "loss_dn_dir"), ("loss_pad", "loss_dn_pad")]
    assert issubclass(C.MorlanCriterion, torch.nn.Module)
    assert C.MorlanCriterion.__module__ == "tavrel_morlan.losses.criterion"


def test_defaults_hold_every_key_the_criterion_reads():
    loss = DEFAULTS["loss"]
    for key in ("cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice", "focal_alpha",
                "focal_gamma", "aux_weight", "dn_weight"):
        float(loss[key])
    assert set(loss["matcher"]) >= {"cls", "points"}


@pytest.mark.parametrize("given", [None, {}])
def test_resolve_without_settings_is_a_deep_copy_of_the_defaults(given):
    before = copy.deepcopy(DEFAULTS["loss"])
    cfg = C.resolve_loss_cfg(given)
    assert cfg == DEFAULTS["loss"] and list(cfg) == list(DEFAULTS["loss"])
    cfg["matcher"]["cls"] = -1
    cfg["cls"] = -1
    assert DEFAULTS["loss"] == before


def test_resolve_overlays_keys_and_merges_the_matcher():
    mine = [1, 2]
    given = {"matcher": {"cls": 9.0, "extra": 1}, "aux_weight": mine, "new_key": "x", "cls": 3}
    frozen = copy.deepcopy(given)
    cfg = C.resolve_loss_cfg(given)
    assert cfg["matcher"] == {**DEFAULTS["loss"]["matcher"], "cls": 9.0, "extra": 1}
    assert cfg["matcher"] is not given["matcher"] and DEFAULTS["loss"]["matcher"]["cls"] != 9.0
    assert cfg["aux_weight"] is mine and cfg["cls"] == 3
    assert list(cfg)[: len(DEFAULTS["loss"])] == list(DEFAULTS["loss"]) and list(cfg)[-1] == "new_key"
    assert given == frozen


@pytest.mark.parametrize("value", [None, {}, [("points", 7.0)]])
def test_resolve_matcher_values(value):
    cfg = C.resolve_loss_cfg({"matcher": value})
    expected = dict(DEFAULTS["loss"]["matcher"])
    if value:
        expected.update(value)
    assert cfg["matcher"] == expected and cfg["matcher"] is not DEFAULTS["loss"]["matcher"]


def test_resolve_reads_defaults_at_call_time(monkeypatch):
    monkeypatch.setattr(C, "DEFAULTS", {"loss": {"cls": 1.0, "matcher": {"cls": 1.0}}})
    assert C.resolve_loss_cfg({"points": 2}) == {"cls": 1.0, "matcher": {"cls": 1.0}, "points": 2}
    monkeypatch.setattr(C, "DEFAULTS", {"loss": {"cls": 1.0}})
    with pytest.raises(KeyError, match="matcher"):
        C.resolve_loss_cfg({"matcher": {"cls": 2}})
    monkeypatch.setattr(C, "DEFAULTS", {})
    with pytest.raises(KeyError, match="loss"):
        C.resolve_loss_cfg(None)


def test_construction_attributes_and_weight_table():
    cfg = {"cls": 2, "points": 5.0, "direction": 1.0, "pad": 0.5, "aux_weight": 0.5, "dn_weight": 3.0,
           "heatmap_bce": 4.0, "heatmap_dice": 6.0, "matcher": {"cls": 1.5}, "unused": object()}
    crit = C.MorlanCriterion(labelspace(num_classes=3, p_max=5), cfg, 6)
    assert (crit.num_classes, crit.p_max, crit.num_aux, crit.one_to_many_k) == (3, 5, 5, 0)
    assert crit.cfg["unused"] is cfg["unused"]
    assert list(crit.base_weights.items()) == [("loss_cls", 2.0), ("loss_points", 5.0), ("loss_dir", 1.0), ("loss_pad", 0.5)]
    assert type(crit.weights["loss_cls"]) is float
    keys = list(crit.weights)
    assert len(keys) == 30
    assert keys[:6] == BASE + ["loss_hm_bce", "loss_hm_dice"]
    assert keys[6:26] == [f"{k}_l{i}" for i in range(5) for k in BASE]
    assert keys[26:] == ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]
    assert crit.weights["loss_hm_dice"] == 6.0
    assert crit.weights["loss_points_l3"] == 2.5 and crit.weights["loss_dn_pad"] == 1.5
    m = crit.matcher
    assert isinstance(m, PolylineHungarianMatcher)
    assert (m.cost_class, m.cost_point) == (1.5, DEFAULTS["loss"]["matcher"]["points"])
    assert (m.focal_alpha, m.focal_gamma) == (crit.focal_alpha, crit.focal_gamma)
    # nothing of the table is module state
    assert list(crit.state_dict()) == [] and list(crit.parameters()) == []


@pytest.mark.parametrize("given, stored", [(None, 0), (-3, 0), (2.9, 2), (4, 4), ("3", 3), (10**30, 10**30), (-10**30, 0)])
def test_one_to_many_k(given, stored):
    cfg = {} if given is None else {"one_to_many_k": given}
    crit = C.MorlanCriterion(labelspace(), cfg, 2)
    assert crit.one_to_many_k == stored


@pytest.mark.parametrize("layers", [1, 1.7, True])
def test_shallow_decoders_precompute_no_aux_weight_but_derive_it(layers):
    crit = C.MorlanCriterion(labelspace(), {"aux_weight": 0.25}, layers)
    assert crit.num_aux == 0 and len(crit.weights) == 10
    assert crit.weight_for("loss_cls_l0") == DEFAULTS["loss"]["cls"] * 0.25
    assert list(crit.weights)[-1] == "loss_cls_l0"


@pytest.mark.parametrize("layers, error, text", [
    (0, ValueError, "num_decoder_layers must be at least 1, got 0"),
    (-4, ValueError, "num_decoder_layers must be at least 1, got -4"),
    (-(10**30), ValueError, f"num_decoder_layers must be at least 1, got {-(10**30)}"),
    (2**40, MemoryError, "Unable to allocate 600. TiB for num_decoder_layers=1099511627776"),
    (10**30, MemoryError, f"for num_decoder_layers={10**30}"),
])
def test_decoder_layer_counts_that_cannot_be_a_decoder_are_refused_at_once(layers, error, text):
    with pytest.raises(error, match=f"{text}$"):
        C.MorlanCriterion(labelspace(), None, layers)


def test_weight_for_lookups():
    crit = C.MorlanCriterion(labelspace(), {"aux_weight": 2.0}, 6)
    assert crit.weight_for("loss_dir_l4") == DEFAULTS["loss"]["direction"] * 2.0
    n = len(crit.weights)
    crit.aux_weight = 10.0
    assert crit.weight_for("loss_dir_l5") == DEFAULTS["loss"]["direction"] * 10.0
    crit.aux_weight = 0.0
    assert crit.weight_for("loss_dir_l5") == DEFAULTS["loss"]["direction"] * 10.0  # cached at first request
    assert len(crit.weights) == n + 1
    assert crit.weight_for("loss_pad_lx") == crit.weight_for("loss_pad_l") == 0.0
    crit.weights["my_key"] = "anything"
    assert crit.weight_for("my_key") == "anything"


@pytest.mark.parametrize("key, text", [
    ("loss_total", "no weight for loss key 'loss_total'"),
    ("loss_dn_cls_l0", "no weight for loss key 'loss_dn_cls_l0'"),
    ("loss_hm_bce_l1", "no weight for loss key 'loss_hm_bce_l1'"),
    (7, "no weight for loss key 7"),
])
def test_weight_for_unknown_keys(key, text):
    crit = C.MorlanCriterion(labelspace(), None, 2)
    with pytest.raises(KeyError) as e:
        crit.weight_for(key)
    assert e.value.args == (text,)


def test_zero_factors_zero_the_derived_weights():
    crit = C.MorlanCriterion(labelspace(), {"aux_weight": 0, "dn_weight": 0}, 3)
    assert all(crit.weights[f"{k}_l{i}"] == 0.0 for i in range(2) for k in BASE)
    assert all(crit.weights[C._DN_KEY[k]] == 0.0 for k in BASE)


def test_construction_errors(monkeypatch):
    with monkeypatch.context() as mp:
        defaults = C.resolve_loss_cfg(None)
        del defaults["heatmap_dice"], defaults["dn_weight"]
        mp.setattr(C, "DEFAULTS", {"loss": defaults})
        with pytest.raises(KeyError, match="dn_weight"):
            C.MorlanCriterion(labelspace(), None, 2)
    with pytest.raises(ValueError):
        C.MorlanCriterion(labelspace(), {"pad": "heavy"}, 2)
    with pytest.raises(TypeError):
        C.MorlanCriterion(labelspace(), {"matcher": 5}, 2)

    class NoPmax:
        num_classes = 2
    with pytest.raises(AttributeError):
        C.MorlanCriterion(NoPmax(), None, 2)


def test_later_changes_to_the_section_leave_the_criterion_alone():
    cfg = {"cls": 1.0}
    crit = C.MorlanCriterion(labelspace(), cfg, 2)
    cfg["cls"] = 100.0
    crit.cfg["points"] = 100.0
    assert crit.weights["loss_cls"] == 1.0 and crit.weights["loss_points"] == DEFAULTS["loss"]["points"]


def test_pickle_and_deepcopy_keep_the_table():
    import pickle
    crit = C.MorlanCriterion(labelspace(), {"aux_weight": 0.5}, 3)
    crit.weight_for("loss_cls_l9")
    for clone in (copy.deepcopy(crit), pickle.loads(pickle.dumps(crit))):
        assert type(clone) is C.MorlanCriterion and clone.weights == crit.weights


def test_a_missing_outside_name_fails_loading():
    code = textwrap.dedent("""
        import sys, types
        import tavrel_morlan.losses.point_losses as pl
        stub = types.ModuleType("tavrel_morlan.losses.point_losses")
        for name in ("masked_point_l1", "edge_direction_loss", "pad_slot_loss"):
            setattr(stub, name, getattr(pl, name))
        sys.modules["tavrel_morlan.losses.point_losses"] = stub
        try:
            import tavrel_morlan.losses.criterion
        except ImportError as e:
            print("ImportError", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "ImportError" in out.stdout and "segment_mask" in out.stdout, out.stderr

"""MorlanModel construction: strict section checks, conversions, attributes, state and seeds."""

import copy
import io

import numpy as np
import pytest
import torch

from morlan_model_fixtures import DROP, K, P, TINY, images, labelspace, section
from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.models import backbone as bb_mod
from tavrel_morlan.models import decoder as dec_mod
from tavrel_morlan.models import neck as neck_mod
from tavrel_morlan.models import position as pos_mod
from tavrel_morlan.models.morlan_model import DN_KEYS, MODEL_KEYS, MorlanModel


def build(**changes):
    return MorlanModel(labelspace(), section(**changes))


def test_key_tables():
    assert MODEL_KEYS == (
        "name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
        "frozen_stages", "d_model", "nhead", "dim_feedforward", "dropout", "num_levels",
        "coarse_self_attn_layers", "decoder_layers", "cross_attn", "deformable_points",
        "num_instances", "p_max", "iterative_refine", "aux_heatmap", "heatmap_sigma", "denoising")
    assert DN_KEYS == ("enabled", "label_noise", "point_noise", "neg_scale", "max_instances", "max_groups")


@pytest.mark.parametrize("changes, message", [
    # an unknown key hides the missing one
    ({"foo": 1, "nhead": DROP}, "unknown model config keys: ['foo']"),
    ({"zeta": 1, "alpha": 2}, "unknown model config keys: ['alpha', 'zeta']"),
    ({"nhead": DROP, "dropout": DROP}, "model config is missing keys: ['dropout', 'nhead']"),
    # missing keys come before a bad denoising key
    ({"nhead": DROP, "denoising": {"noise": 1}}, "model config is missing keys: ['nhead']"),
    ({"denoising": {"noise": 0.1, "enabled": False}}, "unknown model.denoising keys: ['noise']"),
    ({"denoising": [("zz", 1), ("enabled", True), ("aa", 2)]}, "unknown model.denoising keys: ['aa', 'zz']"),
    ({"p_max": 3}, "model.p_max=3 is smaller than the labelspace p_max=4"),
    ({"p_max": 3.9}, "model.p_max=3 is smaller than the labelspace p_max=4"),
    ({"num_levels": 5}, "num_levels=5 exceeds the 4 backbone levels"),
    ({"num_levels": 3, "out_indices": [2, 4]}, "num_levels=3 exceeds the 2 backbone levels"),
    ({"num_levels": 0}, "num_levels=0 must be at least 1"),
    ({"num_levels": -2}, "num_levels=-2 must be at least 1"),
])
def test_section_errors(changes, message):
    cfg = section(**changes)
    before = copy.deepcopy(cfg)
    with pytest.raises(ValueError) as err:
        MorlanModel(labelspace(), cfg)
    assert str(err.value) == message
    assert cfg == before


def test_failed_conversion_reaches_caller():
    with pytest.raises(ValueError, match="invalid literal for int"):
        build(nhead="two")
    with pytest.raises(TypeError):
        build(dropout=None)


def test_required_keys_only_and_caller_dicts_untouched():
    cfg = section(name=DROP, heatmap_sigma=DROP)
    assert len(cfg) == 20
    before = copy.deepcopy(cfg)
    model = MorlanModel(labelspace=labelspace(), cfg_model=cfg)
    assert model.heatmap_sigma == 2.0 and type(model.heatmap_sigma) is float
    assert cfg == before


def test_name_leaves_no_trace():
    torch.manual_seed(0)
    a = build(name="anything at all")
    torch.manual_seed(0)
    b = build(name=DROP)
    sa, sb = a.state_dict(), b.state_dict()
    assert list(sa) == list(sb)
    assert all(torch.equal(sa[k], sb[k]) for k in sa)


def test_conversions_follow_host_rules():
    model = build(d_model="32", num_instances=5.9, decoder_layers=True,
                  pretrained=0, heatmap_sigma="3")
    assert (model.d_model, model.num_instances, model.decoder_layers) == (32, 5, 1)
    assert type(model.d_model) is int
    assert model.heatmap_sigma == 3.0
    assert len(model.class_heads) == 1


@pytest.mark.parametrize("denoising", [None, {}, False, {"enabled": False}])
def test_denoising_off(denoising):
    assert build(denoising=denoising).dn is None


@pytest.mark.parametrize("denoising, expected", [
    ({"enabled": True}, (0.2, 0.03, 2.0, 40, 5)),
    ([("enabled", 1), ("max_groups", "3"), ("label_noise", 0)], (0.0, 0.03, 2.0, 40, 3)),
    ({"enabled": True, "point_noise": 0.1, "neg_scale": 3, "max_instances": 7.5}, (0.2, 0.1, 3.0, 7, 5)),
])
def test_denoising_generator_settings(denoising, expected):
    dn = build(denoising=denoising).dn
    got = (dn.label_noise, dn.point_noise, dn.neg_scale, dn.max_instances, dn.max_groups)
    assert got == expected
    assert (dn.num_classes, dn.p_max, dn.d_model) == (K, P, 32)


@pytest.mark.parametrize("p_max, expected", [(None, 4), (4, 4), (4.0, 4), ("6", 6), (6, 6)])
def test_p_max_and_slot_mask(p_max, expected):
    ls = labelspace()
    model = MorlanModel(ls, section(p_max=p_max))
    assert model.p_max == expected and type(model.p_max) is int
    mask = model.valid_slot_mask
    assert mask.dtype == torch.bool and mask.shape == (K + 1, expected)
    assert torch.equal(mask[:, :P], torch.from_numpy(ls.valid_slot_mask))
    assert not mask[:, P:].any()
    assert model.num_queries == 5 * expected
    assert model.query_embed.pt_content.weight.shape == (expected, 32)


class _Tables:
    """A label space of another make: any object with the members serves."""

    def __init__(self, mask, p_max=4):
        self.num_classes = 2
        self.p_max = p_max
        self.n_points_table = [0, 2, 4]
        self.valid_slot_mask = mask


def test_wider_mask_keeps_width_and_tables_are_copies():
    mask = np.ones((3, 6), dtype=bool)
    ls = _Tables(mask)
    ls.n_points_table = np.array([0, 2, 4], dtype=np.int32)
    model = MorlanModel(ls, section())
    assert model.valid_slot_mask.shape == (3, 6)
    assert model.n_points_table.dtype == torch.int64
    assert model.labelspace is ls and model.num_classes == 2
    # the buffers own their memory: the caller's arrays may change afterwards
    mask[:] = False
    ls.n_points_table[:] = 9
    assert model.valid_slot_mask.all()
    assert model.n_points_table.tolist() == [0, 2, 4]


def test_one_dimensional_mask_is_refused():
    with pytest.raises(ValueError, match=r"valid_slot_mask must be two-dimensional, got shape \(4,\)"):
        MorlanModel(_Tables([True, True, False, False]), section())


def test_attributes_children_and_state_order():
    model = build(cross_attn="dense")
    plain = ["labelspace", "num_classes", "d_model", "p_max", "num_instances", "num_levels", "cross_attn",
             "decoder_layers", "heatmap_sigma", "export_mode", "_level_cache"]
    names = [k for k in vars(model) if k in plain]
    assert names == plain
    assert model.export_mode is False and model._level_cache is None
    assert list(model._modules) == ["normalizer", "backbone", "neck", "pos2d", "coarse_encoder", "query_embed",
                                    "decoder", "class_heads", "heatmap_head", "dn"]
    assert list(model.class_heads._modules) == ["0", "1"]
    assert [n for n, _ in model.named_parameters()][0] == "level_embed"
    keys = list(model.state_dict())
    assert keys[:3] == ["level_embed", "n_points_table", "valid_slot_mask"]
    assert keys[3].startswith("backbone.")  # the normaliser keeps no saved state
    assert model.level_embed.shape == (2, 32) and model.level_embed.requires_grad


@pytest.mark.parametrize("changes, absent", [
    ({"coarse_self_attn_layers": 0}, "coarse_encoder"),
    ({"coarse_self_attn_layers": -1}, "coarse_encoder"),
    ({"cross_attn": "Dense"}, "level_embed"),
    ({"aux_heatmap": False}, "heatmap_head"),
    ({"denoising": None}, "dn"),
])
def test_optional_parts_are_plain_none(changes, absent):
    model = build(**changes)
    assert getattr(model, absent) is None
    assert absent not in model._modules and absent not in model._parameters
    assert not any(n.startswith(absent + ".") for n, _ in model.named_parameters())


def test_seed_fixes_every_value_in_registration_order():
    cfg = section(cross_attn="dense")
    torch.manual_seed(5)
    model = MorlanModel(labelspace(), cfg)
    torch.manual_seed(5)
    again = MorlanModel(labelspace(), cfg)
    assert all(torch.equal(a, b) for a, b in zip(model.state_dict().values(), again.state_dict().values()))

    # The level embedding is a standard-normal draw after the five sub-networks before it.
    torch.manual_seed(5)
    bb_mod.ImageNormalizer()
    backbone = bb_mod.TimmBackbone("tiny_cnn", pretrained=False, out_indices=[1, 2, 3, 4],
                                   grad_checkpointing=False, freeze_bn=False, frozen_stages=-1)
    neck_mod.LightFPN(backbone.channels, 32, num_outs=4)
    pos_mod.SinePositionEmbedding2D(num_pos_feats=16, normalize=True)
    dec_mod.CoarseContextEncoder(1, 32, 2, 64, 0.0)
    assert torch.equal(model.level_embed.detach(), torch.zeros(2, 32).normal_())


def test_num_params_counts_trainable():
    model = build()
    total = sum(p.numel() for p in model.parameters())
    assert model.num_params() == model.num_params(True) == total
    for p in model.backbone.parameters():
        p.requires_grad_(False)
    backbone = sum(p.numel() for p in model.backbone.parameters())
    assert model.num_params() - model.num_params(trainable_only=1) == backbone
    assert type(model.num_params()) is int


def test_state_dict_round_trip_and_dtype_move():
    torch.manual_seed(1)
    model = build()
    buf = io.BytesIO()
    torch.save(model.state_dict(), buf)
    buf.seek(0)
    torch.manual_seed(2)
    other = build()
    other.load_state_dict(torch.load(buf))
    assert all(torch.equal(a, b) for a, b in zip(model.state_dict().values(), other.state_dict().values()))

    model.to(torch.float64).eval()
    assert model.n_points_table.dtype == torch.int64 and model.valid_slot_mask.dtype == torch.bool
    with torch.no_grad():
        out = model(images(1).double())
    assert out["pred_logits"].dtype == torch.float64
    assert out["pred_points"].dtype == torch.float32


def test_default_section_builds():
    cfg = DEFAULTS["model"]
    assert set(cfg) == set(MODEL_KEYS)
    model = MorlanModel(labelspace(), cfg)
    assert model.dn is not None and model.heatmap_head is not None
    assert cfg == DEFAULTS["model"]

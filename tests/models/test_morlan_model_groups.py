"""MorlanModel.param_groups: kinds by name, decay exemptions, coverage and group layout."""

import pytest
import torch
import torch.nn as nn

from morlan_model_fixtures import labelspace, section
from tavrel_morlan.models.morlan_model import MorlanModel


def build(**changes):
    torch.manual_seed(0)
    return MorlanModel(labelspace(), section(**changes))


def by_name(groups):
    return {g["name"]: g for g in groups}


def group_of(groups, param):
    hits = [g["name"] for g in groups for p in g["params"] if p is param]
    assert len(hits) == 1, hits
    return hits[0]


@pytest.mark.parametrize("changes", [{}, {"cross_attn": "dense", "denoising": None, "aux_heatmap": False}])
def test_every_trainable_parameter_once_in_enumeration_order(changes):
    model = build(**changes)
    groups = model.param_groups(1e-3)
    flat = [p for g in groups for p in g["params"]]
    assert sorted(map(id, flat)) == sorted(id(p) for p in model.parameters())
    order = {id(p): i for i, p in enumerate(model.parameters())}
    for g in groups:
        assert list(g) == ["name", "params", "lr", "lr_mult", "weight_decay"]
        idx = [order[id(p)] for p in g["params"]]
        assert idx == sorted(idx) and g["params"]


def test_kinds_rates_and_exemptions():
    model = build(cross_attn="dense")
    groups = model.param_groups(2e-4, lr_backbone_mult=0.5, lr_offsets_mult=0.25, weight_decay=0.05)
    # the model's own level embedding comes first and is exempt despite its two dimensions
    assert groups[0]["name"] == "main_no_decay" and groups[0]["params"][0] is model.level_embed
    g = by_name(groups)
    assert set(g) == {"main_no_decay", "backbone_decay", "backbone_no_decay", "main_decay",
                      "offsets_decay", "offsets_no_decay"}
    for name, mult in [("backbone", 0.5), ("offsets", 0.25), ("main", 1.0)]:
        for suffix, wd in [("_decay", 0.05), ("_no_decay", 0.0)]:
            assert g[name + suffix]["lr"] == 2e-4 * mult and g[name + suffix]["lr_mult"] == mult
            assert g[name + suffix]["weight_decay"] == wd
    assert group_of(groups, model.query_embed.ref_init.weight) == "offsets_decay"
    assert group_of(groups, model.query_embed.ref_init.bias) == "offsets_no_decay"
    assert group_of(groups, model.query_embed.inst_content.weight) == "main_no_decay"  # embedding table
    assert group_of(groups, model.dn.label_embed.weight) == "main_no_decay"
    assert group_of(groups, model.dn.dn_indicator.weight) == "main_no_decay"
    assert group_of(groups, model.class_heads[0].proj.weight) == "main_decay"
    assert group_of(groups, model.class_heads[0].norm.weight) == "main_no_decay"  # one dimension


def test_deformable_offsets_go_to_their_own_kind():
    model = build(cross_attn="deformable")
    groups = model.param_groups(1.0)
    offsets = model.decoder.layers[0].cross_attn.sampling_offsets
    assert group_of(groups, offsets.weight) == "offsets_decay"
    assert group_of(groups, offsets.bias) == "offsets_no_decay"
    g = by_name(groups)
    assert g["offsets_decay"]["lr"] == pytest.approx(0.1) and type(g["main_decay"]["lr"]) is float
    assert g["main_decay"]["lr"] == 1.0 and g["main_decay"]["lr_mult"] == 1.0


def test_names_decide_before_shapes():
    model = build()
    # an embedding table and an offsets-named layer inside the backbone stay backbone parameters
    model.backbone.table = nn.Embedding(3, 4)
    model.backbone.sampling_offsets = nn.Linear(4, 4)
    # a longer name ending in level_embed is not the model's own embedding
    model.neck.level_embed = nn.Parameter(torch.zeros(2, 3))
    groups = model.param_groups(0.1)
    assert group_of(groups, model.backbone.table.weight) == "backbone_no_decay"
    assert group_of(groups, model.backbone.sampling_offsets.weight) == "backbone_decay"
    assert group_of(groups, model.neck.level_embed) == "main_decay"


def test_frozen_parameters_shared_parameters_and_zero_decay():
    model = build()
    for p in model.backbone.parameters():
        p.requires_grad_(False)
    model.class_heads[1].proj.weight = model.class_heads[0].proj.weight  # shared between two heads
    groups = model.param_groups(1e-3, weight_decay=0)
    names = [g["name"] for g in groups]
    assert not any(n.startswith("backbone") for n in names)
    assert "main_decay" in names and all(g["weight_decay"] == 0.0 for g in groups)
    group_of(groups, model.class_heads[0].proj.weight)  # exactly once
    for p in model.parameters():
        p.requires_grad_(False)
    assert model.param_groups(1e-3) == []


def test_groups_are_fresh_and_mode_free():
    model = build()
    a = model.param_groups(lr=1e-3)
    model.eval()
    b = model.param_groups(lr=1e-3)
    assert [g["name"] for g in a] == [g["name"] for g in b]
    assert a[0]["params"] is not b[0]["params"]
    torch.optim.AdamW(a)  # an optimizer accepts the groups as they are

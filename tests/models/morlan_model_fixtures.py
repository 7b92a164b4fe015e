"""Small label space, model section and target batch shared by the model tests."""

import copy

import torch

from tavrel_morlan.labelspace import LabelSpace

P = 4
K = 3


def labelspace(p_max=P):
    return LabelSpace(
        [{"id": 1, "name": "edge", "n_points": 2}, {"id": 2, "name": "road", "n_points": 4},
         {"id": 3, "name": "rail", "n_points": 3}],
        p_max=p_max,
    )


TINY = {
    "name": "tiny",
    "backbone": "tiny_cnn",
    "pretrained": False,
    "out_indices": [1, 2, 3, 4],
    "grad_checkpointing": False,
    "freeze_bn": False,
    "frozen_stages": -1,
    "d_model": 32,
    "nhead": 2,
    "dim_feedforward": 64,
    "dropout": 0.0,
    "num_levels": 2,
    "coarse_self_attn_layers": 1,
    "decoder_layers": 2,
    "cross_attn": "deformable",
    "deformable_points": 2,
    "num_instances": 5,
    "p_max": None,
    "iterative_refine": True,
    "aux_heatmap": True,
    "heatmap_sigma": 1.5,
    "denoising": {"enabled": True, "max_instances": 4, "max_groups": 2},
}


def section(**changes):
    cfg = copy.deepcopy(TINY)
    for k, v in changes.items():
        if v is DROP:
            cfg.pop(k, None)
        else:
            cfg[k] = v
    return cfg


DROP = object()


def targets(b=2, g=3, p=P, real=((1, 2), (3,))):
    """A padded batch: image i holds the categories in real[i] in its first slots."""
    labels = torch.zeros(b, g, dtype=torch.int64)
    for i, cats in enumerate(real[:b]):
        for j, c in enumerate(cats):
            labels[i, j] = c
    gen = torch.Generator().manual_seed(7)
    return {
        "labels": labels,
        "inst_mask": labels > 0,
        "points": torch.rand(b, g, p, 2, generator=gen),
        "n_points": torch.full((b, g), p, dtype=torch.int64),
        "valid": torch.ones(b, g, p, dtype=torch.bool),
    }


def images(b=2, h=64, w=64):
    return torch.rand(b, 3, h, w, generator=torch.Generator().manual_seed(3))

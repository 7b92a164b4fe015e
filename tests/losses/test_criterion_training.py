"""One training setup end to end: model -> criterion -> backward -> optimizer step, on CPU."""

import copy
import glob
import os

import pytest
import torch

import tavrel_morlan.models as models_pkg
from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.labelspace import LabelSpace

HAVE_MODEL = bool(glob.glob(os.path.join(os.path.dirname(models_pkg.__file__), "morlan_model.*.so")))
pytestmark = pytest.mark.skipif(not HAVE_MODEL, reason="the model module is not built")

P = 4


def tiny_model_section():
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.pop("name", None)
    cfg.pop("heatmap_sigma", None)
    cfg.update(d_model=32, nhead=2, dim_feedforward=64, dropout=0.0, num_levels=2, decoder_layers=2,
               num_instances=6, deformable_points=2, aux_heatmap=True)
    cfg["denoising"] = dict(cfg["denoising"], max_instances=4, max_groups=2)
    return cfg


def batch():
    gen = torch.Generator().manual_seed(0)
    images = torch.rand(2, 3, 64, 64, generator=gen)
    labels = torch.tensor([[1, 2, 0], [2, 0, 0]])
    n = torch.tensor([[4, 2, 1], [3, 1, 1]])
    valid = (torch.arange(P) < n[..., None]) & (labels > 0)[..., None]
    pts = torch.rand(2, 3, P, 2, generator=gen) * 0.8 + 0.1
    last = pts.gather(2, (n - 1).view(2, 3, 1, 1).expand(2, 3, 1, 2))
    pts = torch.where(torch.arange(P).view(1, 1, P, 1) < n.view(2, 3, 1, 1), pts, last)
    heatmap = torch.zeros(2, 2, 16, 16)
    heatmap[0, 0, 4:8, 4:8] = 1.0
    heatmap[1, 1, 8:12, 2:6] = 0.5
    targets = {"labels": labels, "inst_mask": labels > 0, "points": pts, "n_points": n, "valid": valid, "heatmap": heatmap}
    return images, targets


def test_training_steps_lower_the_loss():
    from tavrel_morlan.losses.criterion import MorlanCriterion
    from tavrel_morlan.models.morlan_model import MorlanModel

    torch.manual_seed(0)
    space = LabelSpace([{"id": 1, "name": "road", "n_points": 4}, {"id": 2, "name": "edge", "n_points": 2}], p_max=P)
    cfg = tiny_model_section()
    model = MorlanModel(space, cfg)
    crit = MorlanCriterion(space, {"one_to_many_k": 2}, cfg["decoder_layers"])
    opt = torch.optim.AdamW(model.param_groups(2e-3))
    images, targets = batch()
    model.train()
    totals = []
    for _ in range(8):
        torch.manual_seed(1)  # the same denoising noise every step: a fixed problem to fit
        losses = crit(model(images, targets), targets)
        opt.zero_grad()
        losses["loss_total"].backward()
        opt.step()
        totals.append(losses["loss_total"].item())
    keys = list(losses)
    assert keys[:4] == ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
    assert keys[4:8] == ["loss_cls_l0", "loss_points_l0", "loss_dir_l0", "loss_pad_l0"]
    assert keys[8:] == ["loss_hm_bce", "loss_hm_dice", "loss_dn_cls", "loss_dn_points", "loss_dn_dir",
                        "loss_dn_pad", "loss_total"]
    # every head the criterion supervises receives a gradient
    for prefix in ("class_heads.", "heatmap_head.", "dn.", "decoder.", "query_embed."):
        named = [(n, p) for n, p in model.named_parameters() if n.startswith(prefix)]
        assert named and all(p.grad is not None for _, p in named), prefix
    assert totals[-1] < 0.8 * totals[0], totals

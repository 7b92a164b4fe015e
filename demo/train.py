"""Trains the detector with the set-prediction criterion on the demo's training set."""

from __future__ import annotations

import copy
import sys

import numpy as np
import torch
from tqdm import tqdm

from demo.targets import target_batch
from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.losses.criterion import MorlanCriterion
from tavrel_morlan.models.morlan_model import MorlanModel


def model_config() -> dict:
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg["aux_heatmap"] = True
    cfg["num_instances"] = 12
    # A few denoising groups keep the CPU step short; the scenes hold at most three lines.
    cfg["denoising"] = dict(cfg.get("denoising") or {}, enabled=True, max_instances=12, max_groups=2)
    return cfg


def to_batch(images) -> torch.Tensor:
    return torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).float().div_(255.0)


def train(labelspace, images, lines, steps: int, batch_size: int, lr: float, seed: int, show_progress=True):
    """Returns the trained model (in eval mode) and the loss of every step."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    cfg = model_config()
    model = MorlanModel(labelspace, cfg)
    criterion = MorlanCriterion(labelspace, None, cfg["decoder_layers"])
    optimizer = torch.optim.AdamW(model.param_groups(lr))
    size = images[0].shape[0]
    history = []
    model.train()
    bar = tqdm(range(steps), desc="training", file=sys.stderr, disable=not show_progress, dynamic_ncols=True)
    for _ in bar:
        pick = rng.choice(len(images), size=batch_size, replace=False)
        x = to_batch([images[i] for i in pick])
        targets = target_batch([lines[i] for i in pick], labelspace, size, size, cfg.get("heatmap_sigma", 2.0))
        losses = criterion(model(x, targets), targets)
        optimizer.zero_grad(set_to_none=True)
        losses["loss_total"].backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        history.append(float(losses["loss_total"]))
        bar.set_postfix(loss=f"{np.mean(history[-20:]):.3f}")
    model.eval()
    return model, history

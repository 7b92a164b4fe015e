"""Trains the detector with the set-prediction criterion on chips cut from the training scenes.

The package's torch does its matrix products on one core, so one process gains little from
more threads. Training runs data-parallel instead: one process per available core, each on its
own chips, summing gradients every step (gloo), so every replica takes the same optimiser step.
"""

from __future__ import annotations

import copy
import datetime
import math
import os
import shutil
import sys
import tempfile

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
from tqdm import tqdm

from demo.checkpoint import read_whole
from demo.chips import random_chip
from demo.targets import target_batch
from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.losses.criterion import MorlanCriterion
from tavrel_morlan.models.morlan_model import MorlanModel

# A replica that waits longer than this for the others has lost one of them.
_PEER_TIMEOUT = datetime.timedelta(seconds=120)


def model_config() -> dict:
    """The package's small default detector, trimmed for a few minutes of CPU training.

    A 128 px chip holds at most a handful of line pieces, so 10 instance queries suffice. The
    heatmap head and denoising each improve a step but cost more than the steps they displace
    (measured at equal wall time), and dropout only slows a run this short.
    """
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg["num_instances"] = 10
    cfg["dropout"] = 0.0
    cfg["aux_heatmap"] = False
    cfg["denoising"] = dict(cfg.get("denoising") or {}, enabled=False)
    return cfg


def recipe(steps: int, batch_size: int, lr: float, chip: int) -> dict:
    """The training recipe, as recorded with the checkpoint.

    AdamW at `lr` for the whole network (the tiny backbone starts from random weights, so it
    gets the full rate too), linear warm-up, cosine decay to a twentieth, gradients clipped.
    `batch_size` chips per step, drawn anew every step with a random flip or quarter turn.
    """
    return {"steps": int(steps), "batch_size": int(batch_size), "chip": int(chip), "optimizer": "AdamW",
            "lr": float(lr), "lr_backbone_mult": 1.0, "lr_offsets_mult": 0.1, "weight_decay": 1e-4,
            "warmup_steps": min(50, max(1, int(steps) // 10)), "final_lr_frac": 0.05, "clip_grad_norm": 1.0,
            "chips_on_lines": 0.75,
            "augment": "random chip of a random training scene (a share of them on a line); random flip and quarter turn"}


def lr_factor(step: int, r: dict) -> float:
    warm = r["warmup_steps"]
    if step < warm:
        return (step + 1) / warm
    t = (step - warm) / max(1, r["steps"] - warm)
    return r["final_lr_frac"] + (1.0 - r["final_lr_frac"]) * 0.5 * (1.0 + math.cos(math.pi * t))


def cores_available() -> int:
    return len(os.sched_getaffinity(0))


def to_batch(images) -> torch.Tensor:
    return torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).float().div_(255.0)


def _shares(total: int, parts: int) -> list:
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def _replica(rank, world, labelspace, cfg, scene_files, prep, r, seed, init_file, show_progress):
    """One replica's training loop; rank 0 returns the model (in eval mode) and the loss per step."""
    torch.set_num_threads(1)
    if world > 1:
        dist.init_process_group("gloo", init_method="file://" + init_file, rank=rank, world_size=world,
                                timeout=_PEER_TIMEOUT)
    scenes = [(read_whole(tif, prep), lines) for tif, lines in scene_files]
    torch.manual_seed(seed)  # every replica starts from the same weights
    model = MorlanModel(labelspace, cfg)
    criterion = MorlanCriterion(labelspace, None, cfg["decoder_layers"])
    torch.manual_seed(seed * 1000 + rank + 1)  # but draws its own dropout and denoising noise
    optimizer = torch.optim.AdamW(model.param_groups(r["lr"], lr_backbone_mult=r["lr_backbone_mult"],
                                                     lr_offsets_mult=r["lr_offsets_mult"],
                                                     weight_decay=r["weight_decay"]), foreach=True)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda s: lr_factor(s, r))
    rng = np.random.default_rng([seed, rank])
    chips_here = _shares(r["batch_size"], world)[rank]
    params = [p for p in model.parameters() if p.requires_grad]
    chip = prep["chip"]
    history = []
    model.train()
    bar = tqdm(range(r["steps"]), desc="training", file=sys.stderr, dynamic_ncols=True,
               disable=not show_progress or rank != 0)
    try:
        for _ in bar:
            picked = [random_chip(rng, scenes, chip, cfg["num_instances"], r["chips_on_lines"])
                      for _ in range(chips_here)]
            x = to_batch([img for img, _ in picked])
            targets = target_batch([lines for _, lines in picked], labelspace, chip, chip, cfg["heatmap_sigma"])
            losses = criterion(model(x, targets), targets)
            optimizer.zero_grad(set_to_none=True)
            (losses["loss_total"] * (chips_here / r["batch_size"])).backward()
            loss = float(losses["loss_total"]) * chips_here / r["batch_size"]
            if world > 1:
                loss = _sum_gradients(params, loss)
            torch.nn.utils.clip_grad_norm_(params, r["clip_grad_norm"])
            optimizer.step()
            schedule.step()
            history.append(loss)
            bar.set_postfix(loss=f"{np.mean(history[-20:]):.3f}")
    finally:
        bar.close()
        if world > 1:
            dist.destroy_process_group()
    model.eval()
    return model, history


def _sum_gradients(params, loss: float) -> float:
    """Sums every replica's gradients (each already weighted by its share of the batch) and losses."""
    flat = torch.cat([(p.grad if p.grad is not None else torch.zeros_like(p)).reshape(-1) for p in params]
                     + [torch.tensor([loss])])
    dist.all_reduce(flat)
    start = 0
    for p in params:
        n = p.numel()
        p.grad = flat[start:start + n].view_as(p).clone()
        start += n
    return float(flat[-1])


def _replica_process(rank, *args):
    _replica(rank, *args)


def train(labelspace, cfg, scene_files, prep, r: dict, seed: int, workers=None, show_progress=True):
    """Trains on [(tif path, lines)] as recipe `r` says, on `workers` processes (default: one per
    available core, at most one per chip of a batch). Returns the model (in eval mode) and the
    batch loss of every step."""
    workers = min(workers or cores_available(), r["batch_size"])
    if workers <= 1:
        return _replica(0, 1, labelspace, cfg, scene_files, prep, r, seed, "", show_progress)
    rendezvous = tempfile.mkdtemp(prefix="demo-train-")
    init_file = os.path.join(rendezvous, "init")
    ctx = mp.get_context("spawn")
    peers = [ctx.Process(target=_replica_process, daemon=True,
                         args=(rank, workers, labelspace, cfg, scene_files, prep, r, seed, init_file, False))
             for rank in range(1, workers)]
    threads = torch.get_num_threads()
    try:
        for p in peers:
            p.start()
        result = _replica(0, workers, labelspace, cfg, scene_files, prep, r, seed, init_file, show_progress)
        for p in peers:
            p.join()
        failed = [p.exitcode for p in peers if p.exitcode != 0]
        if failed:
            raise RuntimeError(f"training replicas failed with exit codes {failed}")
        return result
    finally:
        for p in peers:
            if p.is_alive():
                p.terminate()
                p.join()
        torch.set_num_threads(threads)
        shutil.rmtree(rendezvous, ignore_errors=True)

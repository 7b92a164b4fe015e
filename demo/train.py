"""Trains the detector with the set-prediction criterion on chips cut from the training scenes.

Training runs data-parallel: each step's batch is laid out as fixed micro-batches, which the
processes share out, and every replica takes the same optimiser step. Chips come from one stream
per chip of the step, the loss is normalised over the whole batch, batch-norm statistics are kept
per micro-batch, and each micro-batch is computed on one thread, its gradient and statistics
summed with the others' exactly (`demo.exact_sum`). So a seed gives the same model on any number
of processes: not merely close, since rounding differences would grow over the steps.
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

from demo.batch_loss import CountingCriterion, step_loss
from demo.batchnorm_stats import RunningStats
from demo.checkpoint import read_whole
from demo.chips import random_chip
from demo.exact_sum import exact_row_sum
from demo.targets import target_batch
from demo.threads import SINGLE_THREAD_ENV, cores_available, shares, single_interop_thread, use_threads
from tavrel_morlan.config import DEFAULTS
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


def recipe(steps: int, batch_size: int, lr: float, chip: int, micro_batch: int = 2) -> dict:
    """The training recipe, as recorded with the checkpoint.

    AdamW at `lr` for the whole network (the tiny backbone starts from random weights, so it
    gets the full rate too), linear warm-up, cosine decay to a twentieth, gradients clipped.
    `batch_size` chips per step, drawn anew every step with a random flip or quarter turn, in
    micro-batches of `micro_batch` chips (the unit of batch-norm statistics and of the work a
    process takes). The criterion's "loss" section weighs the vertex L1 at 15 (the package's
    default is 5): where a line leaves the chip its predicted end must land within a few pixels
    of the border for stitching to join it, and at 5 most land farther off.
    """
    if micro_batch < 1 or batch_size % micro_batch:
        raise ValueError(f"batch_size {batch_size} is not a whole number of micro-batches of {micro_batch}")
    return {"steps": int(steps), "batch_size": int(batch_size), "micro_batch": int(micro_batch), "chip": int(chip),
            "optimizer": "AdamW",
            "lr": float(lr), "lr_backbone_mult": 1.0, "lr_offsets_mult": 0.1, "weight_decay": 1e-4,
            "warmup_steps": min(50, max(1, int(steps) // 10)), "final_lr_frac": 0.05, "clip_grad_norm": 1.0,
            "chips_on_lines": 0.75, "loss": {"points": 15.0},
            "augment": "random chip of a random training scene (a share of them on a line); random flip and quarter turn"}


def lr_factor(step: int, r: dict) -> float:
    warm = r["warmup_steps"]
    if step < warm:
        return (step + 1) / warm
    t = (step - warm) / max(1, r["steps"] - warm)
    return r["final_lr_frac"] + (1.0 - r["final_lr_frac"]) * 0.5 * (1.0 + math.cos(math.pi * t))


def to_batch(images) -> torch.Tensor:
    return torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).float().div_(255.0)


def micro_batches(r: dict) -> int:
    return r["batch_size"] // r["micro_batch"]


def _seed_of(*key) -> int:
    return int(np.random.SeedSequence(list(key)).generate_state(1)[0])


def _replica(rank, world, labelspace, cfg, scene_files, prep, r, seed, init_file, show_progress):
    """One replica's training loop; rank 0 returns the model (in eval mode) and the loss per step."""
    # One thread per replica: how torch splits an op over threads changes its rounding, and so
    # would make a micro-batch's gradient depend on the process that ran it.
    blas = use_threads(1)
    if world > 1:
        dist.init_process_group("gloo", init_method="file://" + init_file, rank=rank, world_size=world,
                                timeout=_PEER_TIMEOUT)
    scenes = [(read_whole(tif, prep), lines) for tif, lines in scene_files]
    torch.manual_seed(seed)  # every replica starts from the same weights
    model = MorlanModel(labelspace, cfg)
    criterion = CountingCriterion(labelspace, r.get("loss"), cfg["decoder_layers"])
    optimizer = torch.optim.AdamW(model.param_groups(r["lr"], lr_backbone_mult=r["lr_backbone_mult"],
                                                     lr_offsets_mult=r["lr_offsets_mult"],
                                                     weight_decay=r["weight_decay"]), foreach=True)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda s: lr_factor(s, r))
    n_parts, size = micro_batches(r), r["micro_batch"]
    split = shares(n_parts, world)
    first = sum(split[:rank])
    mine = range(first, first + split[rank])
    params = [p for p in model.parameters() if p.requires_grad]
    chip = prep["chip"]
    history = []
    model.train()
    bar = tqdm(range(r["steps"]), desc="training", file=sys.stderr, dynamic_ncols=True,
               disable=not show_progress or rank != 0)
    try:
        for step in bar:
            stats = RunningStats(model)
            parts = []
            for j in mine:
                picked = [random_chip(np.random.default_rng([seed, step, i]), scenes, chip, cfg["num_instances"],
                                      r["chips_on_lines"]) for i in range(j * size, (j + 1) * size)]
                x = to_batch([img for img, _ in picked])
                targets = target_batch([lines for _, lines in picked], labelspace, chip, chip, cfg["heatmap_sigma"],
                                       with_heatmap=bool(cfg["aux_heatmap"]))
                torch.manual_seed(_seed_of(seed, step, j))  # dropout and denoising noise of this micro-batch
                stats.restore()
                losses = criterion(model(x, targets), targets)
                stats.add()
                parts.append((losses, criterion.counts))
            keys = list(parts[0][1])
            counts = torch.tensor([float(sum(c[k] for _, c in parts)) for k in keys], dtype=torch.float64)
            if world > 1:
                dist.all_reduce(counts)
            totals = dict(zip(keys, counts.tolist()))
            rows = []
            for part, bn_row in zip(parts, stats.rows):
                # One backward per micro-batch, so that its gradient is a row of its own: the
                # rows are then summed exactly, in no order that depends on the processes.
                loss = step_loss(criterion, [part], totals, n_parts)
                optimizer.zero_grad(set_to_none=True)
                loss.backward()
                rows.append(torch.cat([_flat_grad(params), bn_row, loss.detach().reshape(1).double()]))
            loss = _sum_over_replicas(params, stats, rows, n_parts, world)
            torch.nn.utils.clip_grad_norm_(params, r["clip_grad_norm"])
            optimizer.step()
            schedule.step()
            history.append(loss)
            bar.set_postfix(loss=f"{np.mean(history[-20:]):.3f}")
    finally:
        bar.close()
        if world > 1:
            dist.destroy_process_group()
        blas.restore_original_limits()
    model.eval()
    return model, history


def _flat_grad(params) -> torch.Tensor:
    return torch.cat([(p.grad if p.grad is not None else torch.zeros_like(p)).reshape(-1).double() for p in params])


def _sum_over_replicas(params, stats, rows, n_parts: int, world: int) -> float:
    """Sums the gradients, batch-norm statistics and losses of every micro-batch of the step (this
    process's `rows`, one per micro-batch, and every other replica's) exactly; sets the gradients
    and the statistics' mean and returns the step's loss."""
    width = sum(p.numel() for p in params) + stats.width + 1
    local = torch.stack(rows) if rows else torch.zeros((0, width), dtype=torch.float64)
    blocks = [p.numel() for p in params] + [stats.width, 1]
    total = exact_row_sum(local, n_parts, world, [b for b in blocks if b])
    start = 0
    for p in params:
        n = p.numel()
        p.grad = total[start:start + n].view_as(p).to(p.dtype)
        start += n
    stats.set_mean(total[start:-1], n_parts)
    return float(total[-1])


def _replica_process(rank, *args):
    single_interop_thread()
    _replica(rank, *args)


def training_processes(r: dict, workers=None) -> int:
    """The processes a training of recipe `r` runs on: `workers`, or one per available core, and
    at most one per micro-batch."""
    return max(1, min(workers or cores_available(), micro_batches(r)))


def train(labelspace, cfg, scene_files, prep, r: dict, seed: int, workers=None, show_progress=True):
    """Trains on [(tif path, lines)] as recipe `r` says, on `training_processes(r, workers)`
    processes of one compute thread each. Returns the model (in eval mode) and the batch loss of
    every step."""
    world = training_processes(r, workers)
    if world == 1:
        return _replica(0, 1, labelspace, cfg, scene_files, prep, r, seed, "", show_progress)
    rendezvous = tempfile.mkdtemp(prefix="demo-train-")
    init_file = os.path.join(rendezvous, "init")
    ctx = mp.get_context("spawn")
    peers = [ctx.Process(target=_replica_process, daemon=True,
                         args=(rank, world, labelspace, cfg, scene_files, prep, r, seed, init_file,
                               False))
             for rank in range(1, world)]
    saved_threads = torch.get_num_threads()
    saved_env = {k: os.environ.get(k) for k in SINGLE_THREAD_ENV}
    try:
        os.environ.update(SINGLE_THREAD_ENV)  # a spawned replica's BLAS starts held to one thread
        for p in peers:
            p.start()
        result = _replica(0, world, labelspace, cfg, scene_files, prep, r, seed, init_file,
                          show_progress)
        for p in peers:
            p.join()
        failed = [p.exitcode for p in peers if p.exitcode != 0]
        if failed:
            raise RuntimeError(f"training replicas failed with exit codes {failed}")
        return result
    finally:
        for k, v in saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        for p in peers:
            if p.is_alive():
                p.terminate()
                p.join()
        torch.set_num_threads(saved_threads)
        shutil.rmtree(rendezvous, ignore_errors=True)

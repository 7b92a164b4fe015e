"""Batch-norm running statistics of a step taken as the mean over its micro-batches.

Each micro-batch normalises by its own statistics; its update of the running statistics starts
from the values the step began with, and the step keeps the mean of those updates. The result
does not depend on which process ran which micro-batch, or in which order.
"""

from __future__ import annotations

import torch
from torch import nn


def _norms(model) -> list:
    return [m for m in model.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm) and m.track_running_stats]


class RunningStats:
    """Snapshots a model's batch-norm buffers at the start of a step, restores them before every
    micro-batch and keeps what each micro-batch made of them, one row per micro-batch."""

    def __init__(self, model):
        self.norms = _norms(model)
        self.start = [(m.running_mean.clone(), m.running_var.clone(), m.num_batches_tracked.clone())
                      for m in self.norms]
        self.shapes = [mean.shape for mean, _, _ in self.start] + [var.shape for _, var, _ in self.start]
        self.width = sum(mean.numel() + var.numel() for mean, var, _ in self.start)
        self.rows = []

    def restore(self) -> None:
        # New tensors, not copies into the old ones: the graph of an earlier micro-batch holds
        # those, and autograd refuses tensors changed in place after it saved them.
        for m, (mean, var, tracked) in zip(self.norms, self.start):
            m.running_mean = mean.clone()
            m.running_var = var.clone()
            m.num_batches_tracked = tracked.clone()

    def add(self) -> None:
        """Keeps the buffers as the micro-batch just run left them, as one float64 row (every
        running mean, then every running variance)."""
        parts = [m.running_mean.reshape(-1) for m in self.norms] + [m.running_var.reshape(-1) for m in self.norms]
        self.rows.append(torch.cat(parts).double() if parts else torch.zeros(0, dtype=torch.float64))

    def set_mean(self, flat_sums: torch.Tensor, count: int) -> None:
        """Sets every buffer to its sum (laid out as the rows, summed over all micro-batches of the
        step) over `count`; the step counts as one batch."""
        n = len(self.norms)
        at = 0
        for i, shape in enumerate(self.shapes):
            size = int(torch.Size(shape).numel())
            start = self.start[i % n][0 if i < n else 1]
            value = (flat_sums[at:at + size] / count).view(shape).to(start.dtype)
            setattr(self.norms[i % n], "running_mean" if i < n else "running_var", value.clone())
            at += size
        for m, (_, _, tracked) in zip(self.norms, self.start):
            m.num_batches_tracked = tracked + 1

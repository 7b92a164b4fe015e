"""A light feature pyramid: every backbone level projected to one width, coarse to fine."""

from __future__ import annotations

import torch
import torch.nn as nn
import torch.nn.functional as F

from tavrel_morlan.models.layers import GroupNorm


class LightFPN(nn.Module):
    """Top-down pyramid over the backbone levels.

    `in_channels` lists the backbone widths, finest first; every output map has `out_channels`
    channels. With `num_outs` above the number of inputs, extra coarser maps come from stride-2
    convolutions of the coarsest one. Returns a list of `num_outs` maps, finest first.
    """

    def __init__(self, in_channels, out_channels: int, num_outs: int | None = None):
        super().__init__()
        in_channels = [int(c) for c in in_channels]
        out_channels = int(out_channels)
        num_outs = len(in_channels) if num_outs is None else int(num_outs)
        if not in_channels:
            raise ValueError("LightFPN needs at least one input level")
        if num_outs < len(in_channels):
            raise ValueError(f"num_outs={num_outs} is smaller than the {len(in_channels)} input levels")
        self.lateral = nn.ModuleList(nn.Conv2d(c, out_channels, 1) for c in in_channels)
        self.output = nn.ModuleList(nn.Conv2d(out_channels, out_channels, 3, padding=1) for _ in in_channels)
        self.extra = nn.ModuleList(
            nn.Conv2d(out_channels, out_channels, 3, stride=2, padding=1)
            for _ in range(num_outs - len(in_channels))
        )
        self.norms = nn.ModuleList(GroupNorm(out_channels) for _ in range(num_outs))

    def forward(self, feats) -> list[torch.Tensor]:
        feats = list(feats)
        if len(feats) != len(self.lateral):
            raise ValueError(f"LightFPN expects {len(self.lateral)} feature maps, got {len(feats)}")
        lat = [conv(f) for conv, f in zip(self.lateral, feats)]
        for i in range(len(lat) - 1, 0, -1):
            lat[i - 1] = lat[i - 1] + F.interpolate(lat[i], size=lat[i - 1].shape[-2:], mode="nearest")
        outs = [conv(x) for conv, x in zip(self.output, lat)]
        for conv in self.extra:
            outs.append(conv(outs[-1]))
        return [norm(x) for norm, x in zip(self.norms, outs)]


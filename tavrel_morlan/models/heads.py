"""Per-instance class logits from vertex queries, and the dense line-heatmap head."""

from __future__ import annotations

import math

import torch
import torch.nn as nn

from tavrel_morlan.models.layers import GroupNorm, LayerNorm

# Focal-loss practice: start every class at a low prior so early training is not swamped.
PRIOR_PROB = 0.01


class ClassHead(nn.Module):
    """(B, n * P, D) vertex-query features -> (B, n, K) logits, pooling the P slots of each instance.

    The pool joins the mean and the maximum over the slots; n may be 0.
    """

    def __init__(self, d_model: int, num_classes: int, p_max: int):
        super().__init__()
        self.d_model = int(d_model)
        self.num_classes = int(num_classes)
        self.p_max = int(p_max)
        self.norm = LayerNorm(2 * self.d_model)
        self.proj = nn.Linear(2 * self.d_model, self.num_classes)
        nn.init.constant_(self.proj.bias, -math.log((1.0 - PRIOR_PROB) / PRIOR_PROB))

    def forward(self, h: torch.Tensor) -> torch.Tensor:
        b, q, d = h.shape
        if q % self.p_max:
            raise ValueError(f"ClassHead got {q} queries, not a multiple of p_max={self.p_max}")
        x = h.reshape(b, q // self.p_max, self.p_max, d)
        pooled = torch.cat((x.mean(dim=2), x.amax(dim=2)), dim=-1)
        return self.proj(self.norm(pooled))


class LineHeatmapHead(nn.Module):
    """(B, C, h, w) pyramid map -> (B, K, h, w) line-heatmap logits at the map's own resolution.

    The model feeds it the finest pyramid map, which is H/4 x W/4 when the backbone's finest
    output level is its stride-4 stage.
    """

    def __init__(self, in_channels: int, mid_channels: int, num_classes: int):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(int(in_channels), int(mid_channels), 3, padding=1),
            GroupNorm(int(mid_channels)),
            nn.ReLU(inplace=True),
            nn.Conv2d(int(mid_channels), int(mid_channels), 3, padding=1),
            nn.ReLU(inplace=True),
        )
        self.out = nn.Conv2d(int(mid_channels), int(num_classes), 1)
        nn.init.constant_(self.out.bias, -math.log((1.0 - PRIOR_PROB) / PRIOR_PROB))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.out(self.body(x))


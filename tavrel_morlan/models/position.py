"""Fixed sine-cosine position maps for 2-D feature maps."""

from __future__ import annotations

import math

import torch
import torch.nn as nn


class SinePositionEmbedding2D(nn.Module):
    """(B, C, H, W) map -> (B, 2 * num_pos_feats, H, W) positional map in the map's dtype.

    Channels [0, num_pos_feats) encode y, the rest x; with `normalize` the coordinates are
    scaled to [0, scale] first, so the encoding does not depend on the map size.
    """

    def __init__(self, num_pos_feats: int = 128, temperature: float = 10000.0,
                 normalize: bool = False, scale: float | None = None):
        super().__init__()
        self.num_pos_feats = int(num_pos_feats)
        self.temperature = float(temperature)
        self.normalize = bool(normalize)
        self.scale = 2 * math.pi if scale is None else float(scale)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        b, _, h, w = x.shape
        dev = x.device
        y_embed = torch.arange(1, h + 1, dtype=torch.float32, device=dev).view(1, h, 1).expand(b, h, w)
        x_embed = torch.arange(1, w + 1, dtype=torch.float32, device=dev).view(1, 1, w).expand(b, h, w)
        if self.normalize:
            eps = 1e-6
            y_embed = (y_embed - 0.5) / (h + eps) * self.scale
            x_embed = (x_embed - 0.5) / (w + eps) * self.scale
        k = torch.arange(self.num_pos_feats, dtype=torch.float32, device=dev)
        dim_t = self.temperature ** (2 * torch.div(k, 2, rounding_mode="floor") / max(self.num_pos_feats, 1))
        pos_x = x_embed[..., None] / dim_t
        pos_y = y_embed[..., None] / dim_t
        even = (k % 2 == 0)
        pos_x = torch.where(even, pos_x.sin(), pos_x.cos())
        pos_y = torch.where(even, pos_y.sin(), pos_y.cos())
        pos = torch.cat((pos_y, pos_x), dim=3).permute(0, 3, 1, 2)
        return pos.to(x.dtype)

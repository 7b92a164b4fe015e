"""Small building blocks shared by the sub-networks."""

from __future__ import annotations

import torch
import torch.nn as nn


def norm_groups(channels: int) -> int:
    """The largest usual GroupNorm group count that divides `channels`."""
    for g in (32, 16, 8, 4, 2):
        if channels % g == 0:
            return g
    return 1


class _WeightPrecision:
    """Normalises inputs of another precision than the weights (a CPU autocast region leaves
    normalisation layers uncovered) in the weights' precision, returning the input's."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if x.dtype == self.weight.dtype:
            return super().forward(x)
        return super().forward(x.to(self.weight.dtype)).to(x.dtype)


class GroupNorm(_WeightPrecision, nn.GroupNorm):
    def __init__(self, channels: int):
        super().__init__(norm_groups(channels), channels)


class LayerNorm(_WeightPrecision, nn.LayerNorm):
    pass


class MLP(nn.Module):
    """`num_layers` linear layers with ReLU between them."""

    def __init__(self, in_dim: int, hidden_dim: int, out_dim: int, num_layers: int):
        super().__init__()
        dims = [in_dim] + [hidden_dim] * (num_layers - 1) + [out_dim]
        self.layers = nn.ModuleList(nn.Linear(a, b) for a, b in zip(dims[:-1], dims[1:]))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i < len(self.layers) - 1:
                x = torch.relu(x)
        return x


class FeedForward(nn.Module):
    """Residual feed-forward block with post-normalisation."""

    def __init__(self, d_model: int, d_ffn: int, dropout: float):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ffn)
        self.linear2 = nn.Linear(d_ffn, d_model)
        self.dropout = nn.Dropout(dropout)
        self.norm = LayerNorm(d_model)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.linear2(self.dropout(torch.relu(self.linear1(x))))
        return self.norm(x + self.dropout(y))

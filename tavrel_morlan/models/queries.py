"""Point queries: one per (instance, vertex slot), built from instance and per-slot tables."""

from __future__ import annotations

import torch
import torch.nn as nn


class HierarchicalQueryEmbed(nn.Module):
    """N instances x P vertex slots of content, position and reference points.

    Query i * P + j (vertex slot j of instance i) gets content `inst_content[i] + pt_content[j]`
    and position `inst_pos[i] + pt_pos[j]`; its reference point is `ref_init` of that position
    through a sigmoid, so every query starts inside the canvas [0, 1]^2.
    """

    def __init__(self, num_instances: int, p_max: int, d_model: int):
        super().__init__()
        self.num_instances = int(num_instances)
        self.p_max = int(p_max)
        self.d_model = int(d_model)
        self.inst_content = nn.Embedding(self.num_instances, self.d_model)
        self.inst_pos = nn.Embedding(self.num_instances, self.d_model)
        self.pt_content = nn.Embedding(self.p_max, self.d_model)
        self.pt_pos = nn.Embedding(self.p_max, self.d_model)
        self.ref_init = nn.Linear(self.d_model, 2)

    def forward(self, batch_size: int):
        n, p, d = self.num_instances, self.p_max, self.d_model
        content = (self.inst_content.weight[:, None, :] + self.pt_content.weight[None, :, :]).reshape(n * p, d)
        pos = (self.inst_pos.weight[:, None, :] + self.pt_pos.weight[None, :, :]).reshape(n * p, d)
        ref = self.ref_init(pos).sigmoid()
        b = int(batch_size)
        return content.expand(b, n * p, d), pos.expand(b, n * p, d), ref.expand(b, n * p, 2)

"""Coarse self-attention over one map, and the layered point-query decoder.

The decoder's cross-attention is "dense" (every query attends to every memory position) or
"deformable" (each query samples a few learned offsets around its reference point on every
memory level). Each layer predicts refined points for its queries; with `iterative_refine` the
next layer starts from them.
"""

from __future__ import annotations

import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from tavrel_morlan.models.layers import MLP, FeedForward, LayerNorm

CROSS_ATTN_KINDS = ("dense", "deformable")


def _native_sampler():
    """The model module's CPU sampler, imported on first use (that module imports this one)."""
    from tavrel_morlan.models import morlan_model

    return morlan_model._deformable_sample


def _native_sampling_applies(*tensors: torch.Tensor) -> bool:
    """Inference on float32 CPU tensors: the native sampler computes no gradients, and on other
    devices grid sampling's own kernel is the parallel one."""
    if torch.is_grad_enabled() and any(t.requires_grad for t in tensors):
        return False
    return all(t.device.type == "cpu" and t.dtype == torch.float32 for t in tensors)


def inverse_sigmoid(x: torch.Tensor, eps: float = 1e-5) -> torch.Tensor:
    x = x.clamp(0.0, 1.0)
    return torch.log(x.clamp(min=eps) / (1.0 - x).clamp(min=eps))


def sine_coords(points: torch.Tensor, num_feats: int, temperature: float = 10000.0) -> torch.Tensor:
    """(..., 2) points in [0, 1] -> (..., 2 * num_feats) sine-cosine features, y first then x."""
    k = torch.arange(num_feats, dtype=torch.float32, device=points.device)
    dim_t = temperature ** (2 * torch.div(k, 2, rounding_mode="floor") / max(num_feats, 1))
    even = k % 2 == 0
    scaled = points.float()[..., None] * (2 * math.pi) / dim_t
    enc = torch.where(even, scaled.sin(), scaled.cos())
    return torch.cat((enc[..., 1, :], enc[..., 0, :]), dim=-1)


def sample_by_grid(value, shapes, grids, weights):
    """Multi-level sampling through grid sampling (differentiable, any device): value (B, S, H * D),
    grids (B, Q, H, L, K, 2) in [-1, 1], weights (B, Q, H, L, K) -> (B, Q, H * D)."""
    b, q, h, _, k, _ = grids.shape
    dh = value.shape[-1] // h
    out = None
    start = 0
    for lvl, (hl, wl) in enumerate(shapes):
        v = value[:, start:start + hl * wl].reshape(b, hl * wl, h, dh).permute(0, 2, 3, 1)
        v = v.reshape(b * h, dh, hl, wl)
        g = grids[:, :, :, lvl].permute(0, 2, 1, 3, 4).reshape(b * h, q, k, 2).to(v.dtype)
        s = F.grid_sample(v, g, mode="bilinear", padding_mode="zeros", align_corners=False)
        wgt = weights[:, :, :, lvl].permute(0, 2, 1, 3).reshape(b * h, 1, q, k).to(s.dtype)
        part = (s * wgt).sum(-1)
        out = part if out is None else out + part
        start += hl * wl
    return out.view(b, h * dh, q).transpose(1, 2)


class _SelfAttentionBlock(nn.Module):
    def __init__(self, d_model: int, nhead: int, dropout: float):
        super().__init__()
        self.attn = nn.MultiheadAttention(d_model, nhead, dropout=dropout, batch_first=True)
        self.dropout = nn.Dropout(dropout)
        self.norm = LayerNorm(d_model)

    def forward(self, x, pos, attn_mask=None):
        q = x + pos
        y = self.attn(q, q, x, attn_mask=attn_mask, need_weights=False)[0]
        return self.norm(x + self.dropout(y))


class CoarseContextEncoder(nn.Module):
    """Transformer self-attention layers over the positions of one (B, D, H, W) map."""

    def __init__(self, num_layers: int, d_model: int, nhead: int, dim_feedforward: int, dropout: float):
        super().__init__()
        self.attn = nn.ModuleList(_SelfAttentionBlock(d_model, nhead, dropout) for _ in range(num_layers))
        self.ffn = nn.ModuleList(FeedForward(d_model, dim_feedforward, dropout) for _ in range(num_layers))

    def forward(self, m: torch.Tensor, pos: torch.Tensor) -> torch.Tensor:
        b, d, h, w = m.shape
        x = m.flatten(2).transpose(1, 2)
        p = pos.flatten(2).transpose(1, 2).to(x.dtype)
        for attn, ffn in zip(self.attn, self.ffn):
            x = ffn(attn(x, p))
        return x.transpose(1, 2).reshape(b, d, h, w)


class DeformableSampling(nn.Module):
    """Multi-level sampling attention: per head, level and point, a learned offset around the
    query's reference point (scaled by the level's size) and a softmax weight."""

    def __init__(self, d_model: int, n_heads: int, n_levels: int, n_points: int):
        super().__init__()
        if d_model % n_heads:
            raise ValueError(f"d_model={d_model} is not divisible by n_heads={n_heads}")
        self.n_heads, self.n_levels, self.n_points = n_heads, n_levels, n_points
        self.sampling_offsets = nn.Linear(d_model, n_heads * n_levels * n_points * 2)
        self.attention_weights = nn.Linear(d_model, n_heads * n_levels * n_points)
        self.value_proj = nn.Linear(d_model, d_model)
        self.output_proj = nn.Linear(d_model, d_model)
        self._reset_offsets()

    def _reset_offsets(self) -> None:
        # Start from a ring of points around the reference, one direction per head, growing
        # with the point index: a spread-out sampling pattern before any training.
        nn.init.zeros_(self.sampling_offsets.weight)
        angles = torch.arange(self.n_heads, dtype=torch.float32) * (2.0 * math.pi / self.n_heads)
        grid = torch.stack((angles.cos(), angles.sin()), -1)
        grid = grid / grid.abs().max(-1, keepdim=True)[0]
        grid = grid.view(self.n_heads, 1, 1, 2).repeat(1, self.n_levels, self.n_points, 1)
        grid = grid * torch.arange(1, self.n_points + 1, dtype=torch.float32).view(1, 1, -1, 1)
        with torch.no_grad():
            self.sampling_offsets.bias.copy_(grid.flatten())
        nn.init.zeros_(self.attention_weights.weight)
        nn.init.zeros_(self.attention_weights.bias)

    def forward(self, query, ref, memory, shapes, level_wh):
        b, q, _ = query.shape
        h, nl, k = self.n_heads, self.n_levels, self.n_points
        if len(shapes) != nl:
            raise ValueError(f"deformable sampling built for {nl} levels got {len(shapes)}")
        value = self.value_proj(memory)
        offsets = self.sampling_offsets(query).view(b, q, h, nl, k, 2)
        weights = self.attention_weights(query).view(b, q, h, nl * k).softmax(-1).view(b, q, h, nl, k)
        wh = level_wh.to(device=query.device, dtype=torch.float32).view(1, 1, 1, nl, 1, 2)
        loc = ref.float()[:, :, None, None, None, :] + offsets.float() / wh
        grids = 2.0 * loc - 1.0
        if _native_sampling_applies(value, grids, weights):
            # One pass over all levels, split over (batch, query, head) rows on torch's threads:
            # grid sampling splits over batch x heads only and runs a decoder's calls on one thread.
            out = _native_sampler()(value, shapes, grids, weights)
        else:
            out = sample_by_grid(value, shapes, grids, weights)
        return self.output_proj(out.to(query.dtype))


class _DecoderLayer(nn.Module):
    def __init__(self, d_model, n_heads, d_ffn, dropout, n_levels, n_points, dense):
        super().__init__()
        self.dense = dense
        self.self_attn = _SelfAttentionBlock(d_model, n_heads, dropout)
        if dense:
            self.cross_attn = nn.MultiheadAttention(d_model, n_heads, dropout=dropout, batch_first=True)
        else:
            self.cross_attn = DeformableSampling(d_model, n_heads, n_levels, n_points)
        self.dropout = nn.Dropout(dropout)
        self.norm = LayerNorm(d_model)
        self.ffn = FeedForward(d_model, d_ffn, dropout)

    def forward(self, tgt, query_pos, ref, memory, shapes, level_wh, memory_pos, attn_mask):
        tgt = self.self_attn(tgt, query_pos, attn_mask)
        q = tgt + query_pos
        if self.dense:
            key = memory if memory_pos is None else memory + memory_pos.to(memory.dtype)
            y = self.cross_attn(q, key, memory, need_weights=False)[0]
        else:
            y = self.cross_attn(q, ref, memory, shapes, level_wh)
        tgt = self.norm(tgt + self.dropout(y))
        return self.ffn(tgt)


class MorlanDecoder(nn.Module):
    """Layered decoder over point queries.

    forward(content, pos_static, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=None)
    takes (B, Q, D) content and static positions, (B, Q, 2) reference points in [0, 1], the
    flattened (B, S, D) memory of the levels `shapes` ((H_l, W_l) pairs) with their (L, 2)
    sizes `level_wh` (W_l, H_l), and a boolean (Q, Q) self-attention mask (true = blocked).
    Returns two lists, one entry per layer: the (B, Q, D) features and the (B, Q, 2) points.
    """

    def __init__(self, num_layers: int, d_model: int, n_heads: int, d_ffn: int, dropout: float,
                 n_levels: int, n_points: int, cross_attn: str = "deformable", iterative_refine: bool = True):
        super().__init__()
        kind = str(cross_attn).lower()
        if kind not in CROSS_ATTN_KINDS:
            raise ValueError(f"cross_attn must be one of {list(CROSS_ATTN_KINDS)!r}, got {cross_attn!r}")
        self.cross_attn = kind
        self.iterative_refine = bool(iterative_refine)
        self.d_model = int(d_model)
        self.layers = nn.ModuleList(
            _DecoderLayer(d_model, n_heads, d_ffn, dropout, n_levels, n_points, kind == "dense")
            for _ in range(num_layers)
        )
        self._ref_feats = self.d_model // 2
        self.ref_point_head = MLP(2 * self._ref_feats, d_model, d_model, 2)
        self.point_heads = nn.ModuleList(MLP(d_model, d_model, 2, 3) for _ in range(num_layers))
        for head in self.point_heads:
            nn.init.zeros_(head.layers[-1].weight)
            nn.init.zeros_(head.layers[-1].bias)

    def forward(self, content, pos_static, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=None):
        tgt = content
        hs_list, pts_list = [], []
        for layer, head in zip(self.layers, self.point_heads):
            query_pos = pos_static + self.ref_point_head(sine_coords(ref, self._ref_feats).to(pos_static.dtype))
            tgt = layer(tgt, query_pos, ref, memory, shapes, level_wh, memory_pos, attn_mask)
            points = (inverse_sigmoid(ref.float()) + head(tgt).float()).sigmoid()
            hs_list.append(tgt)
            pts_list.append(points)
            if self.iterative_refine:
                ref = points.detach()
        return hs_list, pts_list

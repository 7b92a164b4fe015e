"""Sums over the micro-batches of a step that do not depend on how they were spread over processes.

Float addition is not associative: summing the same micro-batch gradients as (a + b) + c on one
process and a + (b + c) over two gives results a rounding apart, and over a thousand optimiser
steps such differences grow into a different model. Here every value is first turned into a
64-bit integer on a scale shared by all processes (a power of two per block of columns, from the
block's largest magnitude, with room for the sum), and integers add exactly in any order. The
result is a function of the set of rows alone, good to about 2**-60 of each block's largest value.
"""

from __future__ import annotations

import math

import torch
import torch.distributed as dist

_BITS = 62  # a sum of scaled values stays below 2**62, inside int64


def exact_row_sum(rows: torch.Tensor, n_rows_total: int, world: int, blocks=None) -> torch.Tensor:
    """The column sums, in float64, of `rows` (this process's (n, K) rows) over every process.

    `n_rows_total` is the number of rows summed over all processes; `blocks` the widths of the
    column blocks that share a scale (default: one block per column), e.g. one per parameter
    tensor, so that processes agree on a scale with little traffic. Non-finite values cannot be
    scaled; a step that has them falls back to the ordinary float sum, whose result is then not
    finite either way.
    """
    rows = rows.to(torch.float64)
    width = rows.shape[1]
    blocks = [1] * width if blocks is None else list(blocks)
    if sum(blocks) != width:
        raise ValueError(f"blocks cover {sum(blocks)} columns of {width}")
    if rows.shape[0] and width:
        column_peak = rows.abs().amax(0)
        peak = torch.stack([part.max() for part in torch.split(column_peak, blocks)])
    else:
        peak = torch.zeros(len(blocks), dtype=torch.float64)
    peak = torch.nan_to_num(peak, nan=math.inf, posinf=math.inf)  # the largest magnitude is finite only if all are
    if world > 1:
        dist.all_reduce(peak, op=dist.ReduceOp.MAX)
    if not bool(torch.isfinite(peak).all()):
        total = rows.sum(0)
        if world > 1:
            dist.all_reduce(total)
        return total
    # peak < 2**exponent; n values each below 2**(_BITS - headroom) sum below 2**_BITS. Scaling
    # by a power of two is exact; the conversion truncates toward zero, the same on every process.
    headroom = max(1, math.ceil(math.log2(max(1, n_rows_total))))
    exponent = torch.frexp(peak).exponent.to(torch.float64)
    scale = torch.pow(2.0, _BITS - headroom - exponent).repeat_interleave(torch.tensor(blocks, dtype=torch.long))
    total = (rows * scale).to(torch.int64).sum(0)
    if world > 1:
        dist.all_reduce(total)
    return total.to(torch.float64) / scale

"""MorlanModel step time, split into the model's own orchestration and its sub-networks.

Training mode with denoising, default "model" section, B=2 images of 512 x 512 (128 x 128 with
--quick). Every sub-network call (and the denoising mask builder) is timed by hooks; what remains
of the forward pass is the model's own code: slicing, joining, the level cache, the output
dictionaries. The target: that share stays under 5% of the forward pass and of forward+backward.
The baseline is the step itself rather than a second implementation: a user writing the model's
glue in Python would call the same sub-networks, so the only cost the module can add or save is
its own share of the step.
"""

import argparse
import statistics
import sys
import time

import torch
from threadpoolctl import threadpool_limits

from tavrel_morlan.config import DEFAULTS
from tavrel_morlan.labelspace import LabelSpace
from tavrel_morlan.models import morlan_model as mm

TARGET = 0.05


class SubnetClock:
    """Accumulates the wall time spent inside the model's direct sub-networks and the mask builder."""

    def __init__(self, model):
        self.total = 0.0
        self._start = {}
        children = [m for name, m in model.named_children() if name != "class_heads"] + list(model.class_heads)
        for child in children:
            child.register_forward_pre_hook(self._enter)
            child.register_forward_hook(self._leave)
        inner = mm.build_dn_attn_mask

        def timed_mask(*args, **kwargs):
            t = time.perf_counter()
            try:
                return inner(*args, **kwargs)
            finally:
                self.total += time.perf_counter() - t

        mm.build_dn_attn_mask = timed_mask

    def _enter(self, module, args):
        self._start[id(module)] = time.perf_counter()

    def _leave(self, module, args, out):
        self.total += time.perf_counter() - self._start.pop(id(module))


def make_targets(b, g, p, k):
    gen = torch.Generator().manual_seed(0)
    labels = torch.randint(1, k + 1, (b, g), generator=gen)
    labels[:, g - 2:] = 0
    return {
        "labels": labels,
        "inst_mask": labels > 0,
        "points": torch.rand(b, g, p, 2, generator=gen),
        "n_points": torch.randint(2, p + 1, (b, g), generator=gen),
        "valid": torch.ones(b, g, p, dtype=torch.bool),
    }


def measure(model, clock, images, targets, backward, reps):
    steps, own = [], []
    for _ in range(reps):
        clock.total = 0.0
        t0 = time.perf_counter()
        out = model(images, targets)
        t1 = time.perf_counter()
        own.append((t1 - t0) - clock.total)
        if backward:
            loss = out["pred_points"].mean() + out["pred_logits"].mean() + out["heatmap_logits"].mean()
            for layer in out["aux_outputs"] + [out["dn_outputs"]] + out["dn_outputs"]["aux_outputs"]:
                loss = loss + layer["pred_points"].mean() + layer["pred_logits"].mean()
            loss.backward()
            model.zero_grad(set_to_none=True)
        steps.append(time.perf_counter() - t0)
    return statistics.median(steps), statistics.median(own)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args(argv)
    size, reps = (128, 3) if args.quick else (512, 7)
    torch.manual_seed(0)
    # Four torch threads do the parallel work; the BLAS's own pool would start inside each of them.
    torch.set_num_threads(4)
    blas = threadpool_limits(limits=1, user_api="blas")  # noqa: F841 - held for the whole run
    ls = LabelSpace([{"id": 1, "name": "line", "n_points": 16}, {"id": 2, "name": "edge", "n_points": 2},
                     {"id": 3, "name": "curb", "n_points": 8}], p_max=16)
    model = mm.MorlanModel(ls, DEFAULTS["model"]).train()
    clock = SubnetClock(model)
    images = torch.rand(2, 3, size, size)
    targets = make_targets(2, 12, 16, 3)
    model(images, targets)  # warm-up: allocator, level cache
    for backward, label in [(False, "forward"), (True, "forward+backward")]:
        step, own = measure(model, clock, images, targets, backward, reps)
        share = own / step
        print(f"{label}: step {step * 1e3:.1f} ms, model's own code {own * 1e3:.3f} ms, "
              f"sub-networks {(step - own) * 1e3:.1f} ms ({size}x{size}, B=2)", file=sys.stderr)
        verdict = "met" if share < TARGET else "not met"
        print(f"BENCH model {label} | own code {own * 1e3:.3f} ms | step {step * 1e3:.1f} ms | "
              f"{share * 100:.2f}% | < {TARGET * 100:.0f}% of the step | {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

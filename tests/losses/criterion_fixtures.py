"""Small label space, hand-made layer outputs and target batches for the loss tests."""

import torch

from tavrel_morlan.labelspace import LabelSpace

K = 2
P = 3


def labelspace(num_classes=K, p_max=P):
    return LabelSpace([{"id": i + 1, "name": f"c{i + 1}", "n_points": 2} for i in range(num_classes)], p_max=p_max)


def layer(b, n, k=K, p=P, seed=0, requires_grad=False):
    g = torch.Generator().manual_seed(seed)
    return {
        "pred_logits": torch.randn(b, n, k, generator=g).requires_grad_(requires_grad),
        "pred_points": torch.rand(b, n, p, 2, generator=g).requires_grad_(requires_grad),
    }


def targets_two_lines():
    """One image, two targets: an L-shaped 2-vertex line (class 1) and a vertical line (class 2)."""
    return {
        "labels": torch.tensor([[1, 2]]),
        "inst_mask": torch.tensor([[True, True]]),
        "points": torch.tensor([[[[0.0, 0.0], [1.0, 0.0], [1.0, 0.0]],
                                 [[0.0, 0.0], [0.0, 1.0], [0.0, 2.0]]]]),
        "valid": torch.tensor([[[True, True, False], [True, True, True]]]),
    }


def empty_targets(b, g=0, p=P):
    return {
        "labels": torch.zeros(b, g, dtype=torch.long),
        "inst_mask": torch.zeros(b, g, dtype=torch.bool),
        "points": torch.zeros(b, g, p, 2),
        "valid": torch.zeros(b, g, p, dtype=torch.bool),
    }


def random_targets(b, g, k=K, p=P, seed=1, real=None):
    """Targets with `real` real instances per image (all g by default), valid prefixes of 2..p."""
    gen = torch.Generator().manual_seed(seed)
    real = [g] * b if real is None else real
    inst = torch.zeros(b, g, dtype=torch.bool)
    for i, r in enumerate(real):
        inst[i, :r] = True
    n = torch.randint(2, p + 1, (b, g), generator=gen)
    valid = torch.arange(p) < n.unsqueeze(-1)
    pts = torch.rand(b, g, p, 2, generator=gen)
    last = pts.gather(2, (n - 1).view(b, g, 1, 1).expand(b, g, 1, 2))
    pts = torch.where(valid.unsqueeze(-1), pts, last)
    labels = torch.where(inst, torch.randint(1, k + 1, (b, g), generator=gen), torch.zeros((), dtype=torch.long))
    return {"labels": labels, "inst_mask": inst, "points": pts, "valid": valid & inst.unsqueeze(-1)}


class FixedMatcher:
    """Returns the given per-image triples and records what it was called with."""

    def __init__(self, triples):
        self.triples = triples
        self.calls = []

    def __call__(self, logits, points, targets):
        self.calls.append((logits, points, targets))
        return [(torch.tensor(q, dtype=torch.long), torch.tensor(g, dtype=torch.long), torch.tensor(r, dtype=torch.bool))
                for q, g, r in self.triples]

import itertools

import pytest
import torch

from criterion_fixtures import random_targets
from tavrel_morlan.losses.focal import sigmoid_focal_loss
from tavrel_morlan.losses.matcher import PolylineHungarianMatcher, reverse_padded_points
from tavrel_morlan.losses.point_losses import edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask


def test_reverse_padded_points_reverses_the_prefix_and_pads_with_the_new_last_vertex():
    pts = torch.tensor([[[0.0, 0.0], [1.0, 1.0], [2.0, 2.0], [2.0, 2.0]],
                        [[5.0, 5.0], [6.0, 6.0], [7.0, 7.0], [8.0, 8.0]],
                        [[3.0, 3.0], [3.0, 3.0], [3.0, 3.0], [3.0, 3.0]]])
    valid = torch.tensor([[True, True, True, False], [True] * 4, [True, False, False, False]])
    rev = reverse_padded_points(pts, valid)
    assert rev[0].tolist() == [[2.0, 2.0], [1.0, 1.0], [0.0, 0.0], [0.0, 0.0]]
    assert rev[1].tolist() == pts[1].flip(0).tolist()
    assert rev[2].tolist() == pts[2].tolist()
    assert torch.equal(reverse_padded_points(rev, valid)[:2], pts[:2])  # twice: back to the original


def brute_force_cost(cost):
    n, g = len(cost), len(cost[0])
    return min(sum(cost[q][j] for j, q in enumerate(perm)) for perm in itertools.permutations(range(n), g))


def test_matcher_finds_the_optimal_assignment_and_the_better_orientation():
    t = random_targets(2, 3, seed=11, real=[3, 2])
    g = torch.Generator().manual_seed(5)
    logits, points = torch.randn(2, 5, 2, generator=g), torch.rand(2, 5, 3, 2, generator=g)
    points[0, 4] = reverse_padded_points(t["points"][0, 1:2], t["valid"][0, 1:2])[0]
    m = PolylineHungarianMatcher(cost_class=1.0, cost_point=4.0)
    cost, reverse = m.cost_matrices(logits, points, t)
    result = m(logits, points, t)
    for b, (q, s, rev) in enumerate(result):
        real = t["inst_mask"][b].nonzero().flatten()
        assert sorted(s.tolist()) == real.tolist() and len(set(q.tolist())) == len(q)
        assert sum(cost[b, qi, si] for qi, si in zip(q.tolist(), s.tolist())) == pytest.approx(
            brute_force_cost(cost[b][:, real].tolist()), rel=1e-6)
        assert rev.tolist() == [bool(reverse[b, qi, si]) for qi, si in zip(q.tolist(), s.tolist())]
        assert q.dtype == s.dtype == torch.long and rev.dtype == torch.bool
    q, s, rev = result[0]
    assert rev[s.tolist().index(1)] and q[s.tolist().index(1)] == 4


def test_matcher_edge_cases():
    m = PolylineHungarianMatcher()
    t = random_targets(2, 2, seed=1, real=[2, 0])
    logits = torch.randn(2, 3, 2)
    logits[0, 0, 0] = float("nan")
    (q0, _, _), (q1, s1, r1) = m(logits, torch.rand(2, 3, 3, 2), t)
    assert len(q0) == 2 and len(q1) == len(s1) == len(r1) == 0
    no_slots = {k: v[:, :0] for k, v in t.items()}
    assert all(len(q) == 0 for q, _, _ in m(logits, torch.rand(2, 3, 3, 2), no_slots))
    t["labels"][0, 1] = 5
    with pytest.raises(ValueError, match=r"target label 5 \(image 0, slot 1\) is outside 1\.\.2"):
        m(logits, torch.rand(2, 3, 3, 2), t)


def test_masked_point_l1_per_instance_and_total():
    pred = torch.tensor([[[1.0, 1.0], [2.0, 2.0]], [[0.0, 0.0], [9.0, 9.0]]])
    gt = torch.zeros(2, 2, 2)
    valid = torch.tensor([[True, True], [True, False]])
    assert masked_point_l1(pred, gt, valid, reduction="none").tolist() == [6.0, 0.0]
    assert masked_point_l1(pred, gt, valid).item() == 6.0
    with pytest.raises(ValueError):
        masked_point_l1(pred, gt, valid, reduction="mean")


def test_segment_mask_keeps_directed_segments_of_the_valid_prefix():
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [2.0, 0.0]]])
    assert segment_mask(gt, torch.tensor([[True, True, True, False]])).tolist() == [[True, False, False]]


@pytest.mark.parametrize("pred_end, expected", [((2.0, 0.0), 0.0), ((-1.0, 0.0), 2.0), ((0.0, 3.0), 1.0), ((0.0, 0.0), 1.0)])
def test_edge_direction_loss(pred_end, expected):
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0]]])
    pred = torch.tensor([[[0.0, 0.0], list(pred_end)]], requires_grad=True)
    loss = edge_direction_loss(pred, gt, torch.tensor([[True, True]]))
    assert loss.item() == pytest.approx(expected, abs=1e-6)
    loss.backward()
    assert torch.isfinite(pred.grad).all()


def test_pad_slot_loss_pulls_pad_slots_to_the_last_valid_vertex():
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [7.0, 7.0]]])  # pad slot content is ignored
    pred = torch.tensor([[[5.0, 5.0], [5.0, 5.0], [1.5, 0.5]]])
    assert pad_slot_loss(pred, gt, torch.tensor([[True, True, False]])).item() == pytest.approx(1.0)


def test_focal_loss_reductions_and_its_gamma_zero_form():
    g = torch.Generator().manual_seed(0)
    x, y = torch.randn(4, 3, generator=g), (torch.rand(4, 3, generator=g) > 0.5).float()
    bce = torch.nn.functional.binary_cross_entropy_with_logits(x, y, reduction="none")
    assert torch.allclose(sigmoid_focal_loss(x, y, -1, 0.0), bce)
    assert torch.allclose(sigmoid_focal_loss(x, y, 0.25, 0.0), (0.25 * y + 0.75 * (1 - y)) * bce)
    full = sigmoid_focal_loss(x, y, 0.25, 2.0)
    assert sigmoid_focal_loss(x, y, 0.25, 2.0, "sum").item() == pytest.approx(full.sum().item())
    assert sigmoid_focal_loss(x, y, 0.25, 2.0, "mean").item() == pytest.approx(full.mean().item())
    with pytest.raises(ValueError):
        sigmoid_focal_loss(x, y, 0.25, 2.0, "max")

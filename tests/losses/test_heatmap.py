import math

import pytest
import torch

from tavrel_morlan.losses.heatmap import heatmap_loss


def test_two_maps_one_positive_gives_ln2_and_one_third():
    logits = torch.zeros(1, 2, 2, requires_grad=True)
    target = torch.tensor([[[1.0, 0.0], [0.0, 0.0]]])
    bce, dice = heatmap_loss(logits, target)
    assert bce.dtype == dice.dtype == torch.float32 and bce.dim() == dice.dim() == 0
    assert bce.item() == pytest.approx(math.log(2), abs=1e-7)
    assert dice.item() == pytest.approx(1 / 3, abs=1e-7)
    # the empty map is weighted by 0: no Dice gradient reaches it
    dice.backward()
    assert torch.all(logits.grad[0, 1] == 0) and torch.any(logits.grad[0, 0] != 0)


def test_bce_is_the_plain_element_mean_and_dice_pools_over_the_batch():
    g = torch.Generator().manual_seed(3)
    logits = torch.randn(2, 3, 4, 5, generator=g)
    target = torch.rand(2, 3, 4, 5, generator=g) * (torch.rand(2, 3, 1, 1, generator=g) > 0.5)
    bce, dice = heatmap_loss(logits, target, eps=0.5)
    assert bce.item() == pytest.approx(torch.nn.functional.binary_cross_entropy_with_logits(logits, target).item(), rel=1e-6)
    p, t = logits.sigmoid().flatten(2), target.flatten(2)
    dice_map = 1 - (2 * (p * t).sum(-1) + 0.5) / (p.sum(-1) + t.sum(-1) + 0.5)
    positive = t.sum(-1) > 0
    assert dice.item() == pytest.approx(dice_map[positive].mean().item(), rel=1e-6)


@pytest.mark.parametrize("mass, counts", [(0.0, False), (1e-30, True)])
def test_any_positive_mass_makes_a_map_positive(mass, counts):
    target = torch.zeros(1, 2, 3)
    target[0, 0, 0] = 1.0
    target[0, 1, 0] = mass
    _, dice = heatmap_loss(torch.zeros(1, 2, 3), target)
    one_map = heatmap_loss(torch.zeros(1, 1, 3), target[:, :1])[1]
    if counts:
        assert dice.item() != pytest.approx(one_map.item())
    else:
        assert dice.item() == one_map.item()


def test_all_zero_target_gives_zero_dice():
    bce, dice = heatmap_loss(torch.full((2, 2, 3, 3), 0.7), torch.zeros(2, 2, 3, 3))
    assert dice.item() == 0.0
    assert bce.item() == pytest.approx(torch.nn.functional.softplus(torch.tensor(0.7)).item(), rel=1e-6)


def test_exact_prediction_of_a_binary_map_has_zero_dice():
    target = torch.tensor([[[[1.0, 0.0], [0.0, 1.0]]]])
    logits = torch.where(target > 0, torch.tensor(200.0), torch.tensor(-200.0))
    assert heatmap_loss(logits, target)[1].item() == 0.0


@pytest.mark.parametrize("a, b, text", [
    ((2, 3, 8, 8), (2, 3, 8, 7), "heatmap_loss: shapes differ (2, 3, 8, 8) vs (2, 3, 8, 7)"),
    ((5,), (5, 1), "heatmap_loss: shapes differ (5,) vs (5, 1)"),
])
def test_shape_mismatch_message(a, b, text):
    with pytest.raises(ValueError) as e:
        heatmap_loss(torch.zeros(a), torch.zeros(b))
    assert str(e.value) == text


def test_fewer_than_two_axes_and_non_tensors_are_refused():
    with pytest.raises(ValueError):
        heatmap_loss(torch.zeros(5), torch.zeros(5))
    with pytest.raises(TypeError, match="target must be a tensor"):
        heatmap_loss(torch.zeros(1, 1, 2), [[0.0, 1.0]])


def test_half_logits_and_bool_target_by_keyword_are_float32():
    target = torch.tensor([[[True, False]]])
    bce, dice = heatmap_loss(target=target, logits=torch.zeros(1, 1, 2, dtype=torch.float16))
    assert bce.dtype == dice.dtype == torch.float32
    assert dice.item() == pytest.approx(1 / 3, abs=1e-7)


def test_float32_under_cpu_autocast():
    with torch.autocast("cpu", dtype=torch.bfloat16):
        bce, dice = heatmap_loss(torch.zeros(1, 2, 2, dtype=torch.bfloat16), torch.tensor([[[1.0, 0.0], [0.0, 0.0]]]))
    assert bce.dtype == dice.dtype == torch.float32
    assert dice.item() == pytest.approx(1 / 3, abs=1e-7)


def test_zero_eps_makes_an_empty_zero_probability_map_nan():
    # the empty map is weighted, not selected, so its 0/0 reaches the pooled value
    logits = torch.tensor([[[200.0, -200.0], [-200.0, -200.0]]])
    target = torch.tensor([[[1.0, 0.0], [0.0, 0.0]]])
    assert math.isnan(heatmap_loss(logits, target, eps=0.0)[1].item())

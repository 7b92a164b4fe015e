import math

import pytest
import torch

from criterion_fixtures import FixedMatcher, empty_targets, labelspace, layer, random_targets, targets_two_lines
from tavrel_morlan.losses import criterion as C
from tavrel_morlan.losses.focal import sigmoid_focal_loss


def make(num_classes=2, p_max=3, cfg=None, layers=2):
    return C.MorlanCriterion(labelspace(num_classes, p_max), cfg, layers)


@pytest.mark.parametrize("logits, points, text", [
    ((2, 900, 4), (2, 900, 16, 2), "pred: pred_logits must be (B, N, 3), got (2, 900, 4)"),
    ((2, 900), (2, 900, 16, 2), "pred: pred_logits must be (B, N, 3), got (2, 900)"),
    ((2, 900, 4), (2, 900, 8, 2), "pred: pred_logits must be (B, N, 3), got (2, 900, 4)"),  # logits first
    ((2, 900, 3), (2, 900, 8, 2), "pred: pred_points must be (B, N, 16, 2), got (2, 900, 8, 2)"),
    ((2, 900, 3), (2, 900, 16, 3), "pred: pred_points must be (B, N, 16, 2), got (2, 900, 16, 3)"),
    ((2, 900, 3), (900, 16, 2), "pred: pred_points must be (B, N, 16, 2), got (900, 16, 2)"),
    ((2, 300, 3), (2, 900, 16, 2), "pred: pred_logits (2, 300, 3) and pred_points (2, 900, 16, 2) disagree"),
    ((1, 900, 3), (2, 900, 16, 2), "pred: pred_logits (1, 900, 3) and pred_points (2, 900, 16, 2) disagree"),
])
def test_check_layer_messages(logits, points, text):
    crit = make(3, 16)
    with pytest.raises(ValueError) as e:
        crit._check_layer(torch.zeros(logits), torch.zeros(points), "pred")
    assert str(e.value) == text


def test_check_layer_reads_the_live_sizes():
    crit = make(3, 16)
    assert crit._check_layer(torch.zeros(1, 2, 3), torch.zeros(1, 2, 16, 2), "x") is None
    crit.num_classes = 4
    with pytest.raises(ValueError, match=r"^aux_outputs\[1\]: pred_logits must be \(B, N, 4\)"):
        crit._check_layer(torch.zeros(1, 2, 3), torch.zeros(1, 2, 16, 2), "aux_outputs[1]")


def test_tile_targets_repeats_whole_blocks_of_slots():
    t = random_targets(2, 5, seed=4)
    t["heatmap"] = torch.zeros(1)
    tiled = C.MorlanCriterion._tile_targets(t, 3)
    assert list(tiled) == ["labels", "points", "valid", "inst_mask"]
    assert tiled["points"].shape == (2, 15, 3, 2) and tiled["valid"].shape == (2, 15, 3)
    for key in tiled:
        assert tiled[key].dtype == t[key].dtype
        for s in range(15):
            assert torch.equal(tiled[key][:, s], t[key][:, s % 5])
    with pytest.raises(KeyError, match="valid"):
        C.MorlanCriterion._tile_targets({"labels": t["labels"], "points": t["points"]}, 2)


def test_matched_terms_on_a_hand_computed_case():
    # query 0 follows target 0 forwards, query 2 follows target 1 backwards, query 1 is far away
    t = targets_two_lines()
    points = torch.tensor([[[[0.1, 0.0], [1.0, 0.2], [0.5, 0.0]],
                            [[5.0, 5.0], [6.0, 5.0], [7.0, 5.0]],
                            [[0.0, 2.0], [0.0, 1.0], [0.3, 0.0]]]], requires_grad=True)
    logits = torch.zeros(1, 3, 2, requires_grad=True)
    crit = make()
    out = crit._matched_losses(logits, points, t)
    assert list(out) == ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
    q, g, rev = crit.matcher(logits, points, t)[0]
    assert q.tolist() == [0, 2] and g.tolist() == [0, 1] and rev.tolist() == [False, True]
    # focal at p = 0.5: 2 positives at alpha 0.25, 4 negatives at 0.75, all (1 - p_t)^2 = 1/4; 2 matches
    assert out["loss_cls"].item() == pytest.approx(math.log(2) * 0.25 * (2 * 0.25 + 4 * 0.75) / 2, rel=1e-6)
    # L1 over the 5 valid slots: 0.1 + 0.2 forwards, 0.3 on the reversed vertical line
    assert out["loss_points"].item() == pytest.approx(0.6 / 5, rel=1e-6)
    # 3 supervised segments: one of target 0, two of target 1
    dir0 = 1 - 0.9 / math.hypot(0.9, 0.2)
    dir1 = 1 - 1 / math.hypot(0.3, 1.0)
    assert out["loss_dir"].item() == pytest.approx((dir0 + dir1) / 3, rel=1e-5)
    # one pad slot: (0.5, 0) against the last valid vertex (1, 0)
    assert out["loss_pad"].item() == pytest.approx(0.5, rel=1e-6)
    sum(out.values()).backward()
    assert torch.all(points.grad[0, 1] == 0) and torch.any(points.grad[0, 0] != 0)


def test_the_focal_term_sees_a_one_hot_target_over_every_query(monkeypatch):
    seen = {}

    def focal(logits, target, alpha, gamma, reduction):
        seen.update(target=target.clone(), args=(alpha, gamma, reduction))
        return sigmoid_focal_loss(logits, target, alpha, gamma, reduction)

    monkeypatch.setattr(C, "sigmoid_focal_loss", focal)
    crit = make()
    crit.focal_alpha, crit.focal_gamma = 0.5, 1.0
    crit.matcher = FixedMatcher([([2, 0], [0, 1], [False, False])])
    crit._matched_losses(torch.zeros(1, 3, 2), torch.zeros(1, 3, 3, 2), targets_two_lines())
    expected = torch.zeros(1, 3, 2)
    expected[0, 2, 0] = expected[0, 0, 1] = 1.0
    assert torch.equal(seen["target"], expected) and seen["args"] == (0.5, 1.0, "sum")


@pytest.mark.parametrize("n_queries, busiest, requested, copies", [
    (900, 99, 20, 9), (900, 99, 4, 4), (900, 99, 10**30, 9), (10, 10, 3, 1), (10, 12, 3, 1), (10, 4, 1, 1), (10, 4, 0, 1), (10, 4, -2, 1),
])
def test_copy_cap(n_queries, busiest, requested, copies):
    g = max(busiest, 1) + 1
    t = random_targets(2, g, real=[busiest, 1])
    crit = make()
    crit.matcher = FixedMatcher([([], [], [])] * 2)
    crit._matched_losses(torch.zeros(2, n_queries, 2), torch.zeros(2, n_queries, 3, 2), t, k=requested)
    given = crit.matcher.calls[0][2]
    if copies == 1:
        assert given is t
    else:
        assert list(given) == ["labels", "points", "valid", "inst_mask"]
        assert given["labels"].shape == (2, g * copies)


def test_a_match_on_a_tiled_slot_reads_the_untiled_slot():
    t = random_targets(1, 5, seed=9)
    points = torch.rand(1, 40, 3, 2)
    crit = make()
    crit.matcher = FixedMatcher([([7], [12], [False])])
    out = crit._matched_losses(torch.zeros(1, 40, 2), points, t, k=3)
    valid = t["valid"][0, 2]
    expected = (points[0, 7] - t["points"][0, 2]).abs().sum(-1)[valid].sum() / valid.sum()
    assert out["loss_points"].item() == pytest.approx(expected.item(), rel=1e-6)


@pytest.mark.parametrize("targets", [empty_targets(2), empty_targets(2, g=3)], ids=["G=0", "no real instance"])
def test_no_match_gives_connected_zeros(targets):
    lay = layer(2, 4, requires_grad=True)
    out = make()._matched_losses(lay["pred_logits"], lay["pred_points"], targets, k=3)
    expected = sigmoid_focal_loss(lay["pred_logits"], torch.zeros(2, 4, 2), 0.25, 2.0, "sum")
    assert out["loss_cls"].item() == pytest.approx(expected.item(), rel=1e-6)
    assert out["loss_points"] is out["loss_dir"] is out["loss_pad"]
    assert out["loss_points"].item() == 0.0
    out["loss_points"].backward()
    assert lay["pred_points"].grad is not None and torch.all(lay["pred_points"].grad == 0)


def test_empty_query_rows_skip_the_image_and_one_match_normalises_by_one():
    t = random_targets(2, 2, seed=5)
    lay = layer(2, 3)
    crit = make()
    crit.matcher = FixedMatcher([([], [1], [True]), ([1], [0], [False])])
    out = crit._matched_losses(lay["pred_logits"], lay["pred_points"], t)
    cls_target = torch.zeros(2, 3, 2)
    cls_target[1, 1, t["labels"][1, 0] - 1] = 1.0
    expected = sigmoid_focal_loss(lay["pred_logits"], cls_target, 0.25, 2.0, "sum")
    assert out["loss_cls"].item() == pytest.approx(expected.item(), rel=1e-6)


def test_fully_valid_rows_keep_the_pad_total_undivided(monkeypatch):
    monkeypatch.setattr(C, "pad_slot_loss", lambda pred, gt, valid: torch.tensor(0.75))
    t = targets_two_lines()
    crit = make()
    crit.matcher = FixedMatcher([([0], [1], [False])])  # target 1 has every slot valid
    out = crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), t)
    assert out["loss_pad"].item() == 0.75


def test_point_terms_divide_by_counts_over_all_rows(monkeypatch):
    monkeypatch.setattr(C, "masked_point_l1", lambda p, g, v: torch.tensor(10.0))
    monkeypatch.setattr(C, "edge_direction_loss", lambda p, g, v: torch.tensor(6.0))
    monkeypatch.setattr(C, "pad_slot_loss", lambda p, g, v: torch.tensor(3.0))
    monkeypatch.setattr(C, "segment_mask", lambda g, v: torch.tensor([[True, False], [True, True]]))
    valid = torch.tensor([[True, True, False], [True, True, True]])
    terms = make()._point_terms(torch.zeros(2, 3, 2), torch.zeros(2, 3, 2), valid)
    assert [t.item() for t in terms] == [2.0, 2.0, 3.0]


def test_out_of_range_labels_are_refused():
    t = targets_two_lines()
    t["labels"] = torch.tensor([[1, 3]])
    crit = make()
    crit.matcher = FixedMatcher([([0, 1], [0, 1], [False, False])])
    with pytest.raises(ValueError) as e:
        crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), t)
    assert str(e.value) == "target label 3 (image 0, slot 1) is outside 1..2"
    crit.matcher = C.PolylineHungarianMatcher()
    with pytest.raises(ValueError, match=r"target label 3 \(image 0, slot 1\) is outside 1\.\.2"):
        crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), t)


def test_missing_target_keys():
    crit = make()
    t = targets_two_lines()
    crit.matcher = FixedMatcher([([], [], [])])
    crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), {"labels": t["labels"]})  # nothing else read
    crit.matcher = FixedMatcher([([0], [0], [False])])
    with pytest.raises(KeyError, match="points"):
        crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), {"labels": t["labels"]})
    with pytest.raises(KeyError, match="inst_mask"):
        crit._matched_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), {"labels": t["labels"]}, k=2)

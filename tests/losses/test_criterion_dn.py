import pytest
import torch

from criterion_fixtures import labelspace, layer, random_targets, targets_two_lines
from tavrel_morlan.losses import criterion as C
from tavrel_morlan.losses.focal import sigmoid_focal_loss

DN_KEYS = ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]


def make():
    return C.MorlanCriterion(labelspace(), None, 2)


class Recorder(C.MorlanCriterion):
    """Keeps what _point_terms was given."""

    def _point_terms(self, pred, gt, valid):
        self.seen = (pred, gt, valid)
        return super()._point_terms(pred, gt, valid)


@pytest.fixture
def fixed_focal(monkeypatch):
    calls = []

    def focal(logits, target, alpha, gamma, reduction):
        calls.append((logits.shape, target.clone()))
        return torch.tensor(10.0) + logits.sum() * 0.0

    monkeypatch.setattr(C, "sigmoid_focal_loss", focal)
    return calls


def test_divisor_counts_positives_only(fixed_focal):
    t = random_targets(1, 5, seed=2)
    gt_index = torch.tensor([[0, 1, 2, 3, 4, 0, 1, 2, 3, 4, -1, -1]])
    negative = torch.tensor([[False] * 5 + [True] * 5 + [False] * 2])
    lay = layer(1, 12)
    out = make()._dn_losses(lay["pred_logits"], lay["pred_points"], t, gt_index, negative)
    assert list(out) == DN_KEYS
    assert out["loss_dn_cls"].item() == 2.0  # 10 / 5, not / 10
    (shape, target), = fixed_focal
    assert shape == (10, 2)  # the unsupervised rows never enter
    expected = torch.zeros(10, 2)
    expected[torch.arange(5), t["labels"][0] - 1] = 1.0
    assert torch.equal(target, expected)


def test_only_negatives_supervise_classes_and_leave_connected_zero_points():
    t = random_targets(1, 3, seed=3)
    lay = layer(1, 4, requires_grad=True)
    gt_index = torch.tensor([[0, 1, 2, -1]])
    out = make()._dn_losses(lay["pred_logits"], lay["pred_points"], t, gt_index, torch.ones(1, 4, dtype=torch.bool))
    expected = sigmoid_focal_loss(lay["pred_logits"][0, :3], torch.zeros(3, 2), 0.25, 2.0, "sum")
    assert out["loss_dn_cls"].item() == pytest.approx(expected.item(), rel=1e-6)
    assert out["loss_dn_points"] is out["loss_dn_dir"] is out["loss_dn_pad"]
    assert out["loss_dn_points"].item() == 0.0
    out["loss_dn_points"].backward()
    assert torch.all(lay["pred_points"].grad == 0)


def test_unsupervised_layer_reads_no_target_and_stays_connected():
    lay = layer(2, 3, requires_grad=True)
    gt_index = torch.full((2, 3), -1)
    out = make()._dn_losses(lay["pred_logits"], lay["pred_points"], {}, gt_index, torch.zeros(2, 3, dtype=torch.bool))
    assert all(v.item() == 0.0 for v in out.values())
    sum(out.values()).backward()
    assert lay["pred_logits"].grad is not None and lay["pred_points"].grad is not None


def test_each_positive_takes_the_closer_orientation_and_a_tie_keeps_forward():
    t = targets_two_lines()
    t["points"][0, 0] = torch.tensor([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0]])
    points = torch.stack([
        t["points"][0, 1].flip(0),                                # exactly target 1 reversed
        t["points"][0, 1] + 0.01,                                 # close to target 1 forwards
        torch.tensor([[0.5, 0.0], [0.5, 0.0], [1.0, 0.0]]),       # equidistant from both orders of target 0
    ]).unsqueeze(0)
    crit = Recorder(labelspace(), None, 2)
    out = crit._dn_losses(torch.zeros(1, 3, 2), points, t, torch.tensor([[1, 1, 0]]), torch.zeros(1, 3, dtype=torch.bool))
    _, gt, _ = crit.seen
    assert torch.equal(gt[0], t["points"][0, 1].flip(0))
    assert torch.equal(gt[1], t["points"][0, 1])
    assert torch.equal(gt[2], t["points"][0, 0])
    # valid slots: 0 (reversed exactly), 6 x 0.01 x ... over 3 slots, 1.0 on the tie over 2 slots
    assert out["loss_dn_points"].item() == pytest.approx((0.0 + 6 * 0.01 + 1.0) / 8, rel=1e-5)


def test_gt_index_dtypes_and_shape_check():
    t = random_targets(1, 2, seed=1)
    lay = layer(1, 2)
    neg = torch.zeros(1, 2, dtype=torch.uint8)
    out = make()._dn_losses(lay["pred_logits"], lay["pred_points"], t, torch.tensor([[0, 1]], dtype=torch.int32), neg)
    assert all(v.dtype == torch.float32 for v in out.values())
    for gt_index, negative in [(torch.zeros(1, 2, 1, dtype=torch.long), neg), (torch.zeros(1, 2, dtype=torch.long), neg[0])]:
        with pytest.raises(ValueError) as e:
            make()._dn_losses(lay["pred_logits"], lay["pred_points"], t, gt_index, negative)
        assert str(e.value) == "dn_meta gt_index / is_negative must be (B, N_dn)"


@pytest.mark.parametrize("negative", [False, True], ids=["positive copy", "negative copy"])
def test_a_copy_of_a_padded_slot_is_refused_before_any_loss(negative, monkeypatch):
    t = random_targets(1, 3, seed=1, real=[2])
    monkeypatch.setattr(C, "sigmoid_focal_loss", None)  # never reached
    with pytest.raises(ValueError) as e:
        make()._dn_losses(torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), t, torch.tensor([[0, 2]]),
                          torch.tensor([[False, negative]]))
    assert str(e.value) == "dn_meta.gt_index refers to a padded (inst_mask False) instance"


def test_gt_index_past_the_target_batch_is_refused():
    t = random_targets(2, 3, seed=1)
    with pytest.raises(ValueError) as e:
        make()._dn_losses(torch.zeros(2, 2, 2), torch.zeros(2, 2, 3, 2), t, torch.tensor([[0, 1], [2, 7]]),
                          torch.zeros(2, 2, dtype=torch.bool))
    assert str(e.value) == "dn_meta.gt_index refers to slot 7, beyond the 3 target instance slots"


def test_positive_label_outside_the_classes_is_refused_and_negatives_are_not_checked():
    t = random_targets(1, 2, seed=1)
    t["labels"] = torch.tensor([[1, 0]])  # a real instance without a category
    args = (torch.zeros(1, 2, 2), torch.zeros(1, 2, 3, 2), t, torch.tensor([[0, 1]]))
    with pytest.raises(ValueError) as e:
        make()._dn_losses(*args, torch.tensor([[False, False]]))
    assert str(e.value) == "target label 0 (image 0, slot 1) is outside 1..2"
    make()._dn_losses(*args, torch.tensor([[False, True]]))


def test_missing_dn_target_keys_name_the_key():
    t = random_targets(1, 2, seed=1)
    lay = layer(1, 2)
    with pytest.raises(KeyError, match="inst_mask"):
        make()._dn_losses(lay["pred_logits"], lay["pred_points"], {"labels": t["labels"]},
                          torch.tensor([[0, -1]]), torch.tensor([[True, False]]))
    # negatives only: labels, points and valid are not read, whatever they hold
    make()._dn_losses(lay["pred_logits"], lay["pred_points"], {"inst_mask": t["inst_mask"], "labels": None},
                      torch.tensor([[0, -1]]), torch.tensor([[True, False]]))

import pytest
import torch

from demo.checkpoint import preprocessing
from demo.dataset import make_scenes
from demo.synthetic import CATEGORIES
from demo.train import model_config, recipe, train
from tavrel_morlan.labelspace import LabelSpace

CHIP = 64


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    _, scenes = make_scenes(str(tmp_path_factory.mktemp("scenes")), 2, 96, CHIP, 5, "train")
    return scenes


def _trained(scenes, workers):
    labelspace = LabelSpace(CATEGORIES)
    r = recipe(steps=3, batch_size=6, lr=1e-3, chip=CHIP, micro_batch=2)
    model, history = train(labelspace, model_config(), scenes, preprocessing(CHIP, 16), r, seed=3,
                           workers=workers, show_progress=False)
    return model.state_dict(), history


def test_a_seed_trains_the_same_model_on_one_or_three_processes(scenes):
    # Three processes take one micro-batch each; one process takes all three. The chips, the
    # batch-wide loss normalisation, the batch-norm statistics and the sums of the micro-batches'
    # gradients must not depend on the split: not even by a rounding, which training would grow.
    one, loss_one = _trained(scenes, 1)
    three, loss_three = _trained(scenes, 3)
    assert loss_three == loss_one
    assert one.keys() == three.keys()
    for key in one:
        assert torch.equal(three[key], one[key]), key
    assert any("running_var" in k and not torch.equal(one[k], torch.ones_like(one[k])) for k in one)

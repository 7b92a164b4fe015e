import pickle

import numpy as np
import pytest

from tavrel_morlan.labelspace import ClassSpec, LabelSpace

CLASSES = [{"id": 2, "name": "road", "n_points": 4}, {"id": 1, "name": "edge", "n_points": 2}]


def test_tables_follow_the_classes():
    ls = LabelSpace(CLASSES, p_max=5)
    assert (ls.num_classes, ls.p_max) == (2, 5)
    assert [c.id for c in ls.classes] == [2, 1]  # the order given, not sorted
    assert ls.n_points_table.tolist() == [0, 2, 4] and ls.n_points_table.dtype == np.int64
    assert ls.valid_slot_mask.astype(int).tolist() == [[0, 0, 0, 0, 0], [1, 1, 0, 0, 0], [1, 1, 1, 1, 0]]
    assert LabelSpace(CLASSES).p_max == 4  # the longest class by default


def test_spec_lookup_and_pickling():
    ls = LabelSpace(CLASSES)
    assert ls.spec(2) == ClassSpec(2, "road", 4)
    assert ls.spec(np.int64(1)).name == "edge"
    for unknown in (0, 3, [1]):
        with pytest.raises(KeyError) as err:
            ls.spec(unknown)
        assert err.value.args == (unknown,)
    assert pickle.loads(pickle.dumps(ls)) == ls


@pytest.mark.parametrize("classes, p_max, message", [
    ([{"id": 1, "name": "a", "n_points": 2}, {"id": 1, "name": "b", "n_points": 2}], None,
     "class ids must be exactly 1..2, got [1, 1]"),
    ([{"id": 2, "name": "a", "n_points": 2}], None, "class ids must be exactly 1..1, got [2]"),
    ([{"id": 1, "name": "a", "n_points": 0}], None, "class 1 has n_points=0, must be at least 1"),
    ([{"id": 1, "name": "a", "n_points": 3}], 2, "p_max=2 is smaller than the longest class (3 points)"),
])
def test_inconsistent_classes_are_refused(classes, p_max, message):
    with pytest.raises(ValueError) as err:
        LabelSpace(classes, p_max)
    assert str(err.value) == message

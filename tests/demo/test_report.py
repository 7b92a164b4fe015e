import numpy as np
import pytest

from demo.report import bridging_lines, metrics_table

# Two parallel true lines 20 px apart.
TRUTH = [(1, np.array([[0.0, 0.0], [100.0, 0.0]])), (1, np.array([[0.0, 20.0], [100.0, 20.0]]))]


@pytest.mark.parametrize("points,bridges", [
    ([[0, 1], [100, 1]], 0),                             # along one line
    ([[0, 1], [50, 1], [50, 19], [100, 19]], 1),         # along one, across, along the other
    ([[0, 1], [95, 1], [95, 19], [100, 19]], 0),         # about 11 px near the second
    ([[0, 10], [100, 10]], 0),                           # between them, near neither
])
def test_a_bridge_runs_along_two_true_lines(points, bridges):
    pred = {"points": np.array(points, dtype=np.float64), "category_id": 1, "score": 0.9}
    assert bridging_lines([pred], TRUTH) == bridges


def test_the_table_checks_lower_and_upper_bounds():
    rows = [line.split() for line in metrics_table({"mAP": 0.8, "bridging": 3.0}).splitlines()[2:]]
    assert rows == [["mAP", "0.800", ">=", "0.75", "met"], ["bridging", "3", "<=", "2", "MISSED"]]

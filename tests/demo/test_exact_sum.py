import itertools

import numpy as np
import torch

from demo.exact_sum import exact_row_sum


def test_sums_do_not_depend_on_order_or_grouping():
    rng = np.random.default_rng(0)
    # Magnitudes spread over many decades, where float sums of the same values differ by order.
    rows = torch.from_numpy(rng.standard_normal((6, 50)) * 10.0 ** rng.integers(-8, 8, (6, 50))).float()
    ref = exact_row_sum(rows, 6, 1)
    for order in itertools.islice(itertools.permutations(range(6)), 0, 720, 37):
        assert torch.equal(exact_row_sum(rows[list(order)], 6, 1), ref)
    # And the result is the sum, to far better than float32's rounding.
    exact = rows.double().sum(0)
    torch.testing.assert_close(ref, exact, rtol=1e-12, atol=0)


def test_zero_and_non_finite_columns():
    rows = torch.tensor([[0.0, 1.0, float("inf")], [0.0, -1.0, 1.0]])
    total = exact_row_sum(rows, 2, 1)
    assert total[0] == 0 and total[1] == 0 and total[2] == float("inf")


def test_blocks_share_a_scale_and_keep_the_sum():
    rows = torch.tensor([[1e-9, 3.0, 2.0], [-1e-9, 1e6, 0.5]])
    total = exact_row_sum(rows, 2, 1, [2, 1])
    torch.testing.assert_close(total, rows.double().sum(0), rtol=1e-15, atol=1e-12)
    assert total[0] == 0

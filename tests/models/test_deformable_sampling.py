"""The decoder's native multi-level sampler (inference on the CPU) against grid sampling."""

import math

import pytest
import torch

from tavrel_morlan.models import morlan_model
from tavrel_morlan.models.decoder import DeformableSampling, sample_by_grid

native = morlan_model._deformable_sample


def _problem(shapes, b=2, q=5, h=3, d=4, k=3, spread=1.6, seed=0):
    g = torch.Generator().manual_seed(seed)
    s = sum(hl * wl for hl, wl in shapes)
    value = torch.randn(b, s, h * d, generator=g)
    # Locations reach past the map on every side, so corners off the map and half-off are met.
    grids = (torch.rand(b, q, h, len(shapes), k, 2, generator=g) * 2 - 1) * spread
    weights = torch.rand(b, q, h, len(shapes), k, generator=g)
    return value, grids, weights


@pytest.mark.parametrize("shapes", [
    [(16, 16), (8, 8), (4, 4)],
    [(1, 1)],
    [(3, 7), (1, 5), (6, 1)],
])
def test_native_sampler_matches_grid_sampling(shapes):
    value, grids, weights = _problem(shapes)
    # Exact pixel centres, the map's outer edges and far outside, on the first query.
    hl, wl = shapes[0]
    for i, x in enumerate([-1.0, 1.0, 1.0 / wl - 1.0, 0.0, 5.0]):
        grids[0, 0, 0, 0, i % grids.shape[4], 0] = x
    expected = sample_by_grid(value, shapes, grids, weights)
    assert torch.allclose(native(value, shapes, grids, weights), expected, atol=1e-5, rtol=1e-5)
    # Views with other strides read as the same values.
    t = value.transpose(0, 1).contiguous().transpose(0, 1)
    assert torch.allclose(native(t, shapes, grids, weights), expected, atol=1e-5, rtol=1e-5)


def test_native_sampler_does_not_depend_on_the_thread_count():
    shapes = [(16, 16), (8, 8), (4, 4)]
    value, grids, weights = _problem(shapes, b=4, q=40, h=4, d=16, k=4)
    before = torch.get_num_threads()
    try:
        outs = []
        for n in (1, 2):
            torch.set_num_threads(n)
            outs.append(native(value, shapes, grids, weights))
    finally:
        torch.set_num_threads(before)
    assert torch.equal(outs[0], outs[1])


def test_a_location_that_is_not_finite_samples_as_nan():
    shapes = [(4, 4)]
    value, grids, weights = _problem(shapes, b=1, q=3, h=1, d=2, k=1)
    grids[0, 0, 0, 0, 0, 0] = math.nan
    grids[0, 1, 0, 0, 0, 1] = math.inf
    out = native(value, shapes, grids, weights)
    assert torch.isnan(out[0, :2]).all() and torch.isfinite(out[0, 2]).all()
    assert torch.isnan(sample_by_grid(value, shapes, grids, weights)[0, 0]).all()


def test_the_module_takes_the_native_path_only_without_gradients():
    torch.manual_seed(0)
    mod = DeformableSampling(d_model=12, n_heads=3, n_levels=2, n_points=2)
    shapes = [(6, 6), (3, 3)]
    query, ref = torch.randn(2, 7, 12), torch.rand(2, 7, 2)
    memory = torch.randn(2, 45, 12)
    wh = torch.tensor([[6.0, 6.0], [3.0, 3.0]])
    trained = mod(query, ref, memory, shapes, wh)
    assert trained.grad_fn is not None
    trained.sum().backward()
    assert mod.sampling_offsets.weight.grad is not None
    with torch.no_grad():
        inferred = mod(query, ref, memory, shapes, wh)
    assert torch.allclose(inferred, trained.detach(), atol=1e-5)


@pytest.mark.parametrize("change, error, text", [
    (lambda v, g, w: (v.double(), g, w), ValueError, "value must be a float32 CPU tensor, got Double"),
    (lambda v, g, w: (v, g[..., :1], w), ValueError, r"grid must have shape \(2, 5, 3, 1, 3, 2\)"),
    (lambda v, g, w: (v, g, w[:1]), ValueError, r"weight must have shape \(2, 5, 3, 1, 3\), got \(1, 5, 3, 1, 3\)"),
    (lambda v, g, w: (v[:, :-1], g, w), ValueError, r"value must have shape \(2, 16, 12\), got \(2, 15, 12\)"),
    (lambda v, g, w: (v[..., :-1], g, w), ValueError, "value channels 11 are not divisible by 3 heads"),
    (lambda v, g, w: (v.numpy(), g, w), TypeError, "value must be a tensor, got ndarray"),
])
def test_native_sampler_refuses_what_it_cannot_sample(change, error, text):
    value, grids, weights = _problem([(4, 4)])
    with pytest.raises(error, match=text):
        native(*change(value, grids, weights)[:1], [(4, 4)], *change(value, grids, weights)[1:])

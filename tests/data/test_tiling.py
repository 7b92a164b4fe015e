import numpy as np
import pytest

from tavrel_morlan.data.tiling import extract_chip, make_grid


@pytest.mark.parametrize("width,height,chip,overlap", [
    (1000, 800, 512, 64), (512, 512, 512, 0), (100, 50, 512, 64), (1025, 513, 256, 255), (7, 3000, 5, 2),
])
def test_grid_covers_every_pixel_and_ends_flush(width, height, chip, overlap):
    grid = make_grid(width, height, chip, overlap)
    xs = sorted({x for x, _ in grid})
    ys = sorted({y for _, y in grid})
    assert grid == [(x, y) for y in ys for x in xs]  # row-major
    covered = np.zeros((height, width), bool)
    for x, y in grid:
        covered[y : y + chip, x : x + chip] = True
    assert covered.all()
    assert xs[0] == 0 and ys[0] == 0
    assert xs[-1] == max(width - chip, 0) and ys[-1] == max(height - chip, 0)
    for axis in (xs, ys):
        shared = [chip - (b - a) for a, b in zip(axis, axis[1:])]
        assert all(s >= overlap for s in shared)  # neighbours share at least the overlap
        # ... and about equally: no last chip lying almost wholly over its neighbour
        assert not shared or max(shared) - min(shared) <= 1
    assert all(isinstance(v, int) for xy in grid for v in xy)


@pytest.mark.parametrize("args,fragment", [
    ((100, 100, 64, 64), "overlap must be smaller than chip, got chip=64, overlap=64"),
    ((100, 100, 64, 65), "overlap must be smaller than chip"),
    ((100, 100, 0, 0), "chip must be a positive"),
    ((100, 100, 64, -1), "overlap must not be negative"),
    ((0, 100, 64, 8), "image has no pixels: width=0, height=100"),
])
def test_grid_rejects_bad_layouts(args, fragment):
    with pytest.raises(ValueError, match=fragment):
        make_grid(*args)


@pytest.fixture
def ramp():
    return np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3)


@pytest.mark.parametrize("x0,y0,w,h", [(0, 0, 5, 4), (-2, -1, 4, 3), (3, 2, 6, 6), (-10, -10, 3, 3), (50, 0, 2, 2),
                                       (1, 1, 0, 2)])
def test_extract_chip_pads_outside_and_copies_inside(ramp, x0, y0, w, h):
    out = extract_chip(ramp, x0, y0, w, h, 9)
    assert out.shape == (h, w, 3) and out.dtype == np.uint8
    for r in range(h):
        for c in range(w):
            y, x = y0 + r, x0 + c
            expect = ramp[y, x] if 0 <= y < 4 and 0 <= x < 5 else [9, 9, 9]
            assert (out[r, c] == expect).all()
    out[...] = 0
    assert ramp.max() == 59  # a new array, never a view of the image


def test_extract_chip_keeps_channel_count_and_rejects_bad_pad():
    grey = np.ones((3, 3, 1), np.uint8)
    assert extract_chip(grey, 2, 2, 2, 2, 0).shape == (2, 2, 1)
    with pytest.raises(ValueError, match="pad_value 300"):
        extract_chip(grey, 0, 0, 2, 2, 300)
    with pytest.raises(ValueError, match="must not be negative"):
        extract_chip(grey, 0, 0, -1, 2, 0)


def _eager_grid(width, height, chip, overlap):
    """The grid spelled out as a list, origins evenly spread per axis."""
    def axis(size):
        if size <= chip:
            return [0]
        n = -(-(size - chip) // (chip - overlap)) + 1
        return [round(i * (size - chip) / (n - 1)) for i in range(n)]
    return [(x, y) for y in axis(height) for x in axis(width)]


@pytest.mark.parametrize("layout", [(1000, 800, 512, 64), (100, 50, 512, 64), (7, 3000, 5, 2), (1025, 513, 256, 255)])
def test_grid_is_a_lazy_sequence_of_origin_tuples(layout):
    grid, eager = make_grid(*layout), _eager_grid(*layout)
    assert len(grid) == len(eager) and list(grid) == eager and grid == eager and eager == grid
    assert list(reversed(grid)) == eager[::-1] and grid.index(eager[-1]) == len(eager) - 1
    assert all(grid[i] == eager[i] and type(grid[i]) is tuple for i in range(-len(eager), len(eager)))
    for cut in (slice(1, 4), slice(None, None, -1), slice(-3, None), slice(5, 1, -2), slice(40, 90, 7), slice(3, 3)):
        part = grid[cut]
        assert type(part) is type(grid) and list(part) == eager[cut]
        assert list(part[::-1]) == eager[cut][::-1] and list(part[1:]) == eager[cut][1:]
        assert list(eval(repr(part), {"make_grid": make_grid})) == eager[cut]  # the repr rebuilds it
    assert repr(grid) == "make_grid({}, {}, {}, {})".format(*layout)
    assert grid == make_grid(*layout) and grid[:] == grid and grid != eager[1:] and grid != tuple(eager)
    with pytest.raises(IndexError, match="chip grid index out of range"):
        grid[len(eager)]
    with pytest.raises(TypeError, match="chip grid indices must be integers or slices, not str"):
        grid["0"]
    with pytest.raises(TypeError):
        hash(grid)


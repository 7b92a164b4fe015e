import pickle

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



@pytest.mark.parametrize("size,chip,overlap", [
    (2**53, 2**20, 2**19), (2**53 + 3, 2**52, 2**50), (2**60 + 7, 2**58 + 1, 2**57), (10**18 + 1, 999, 3),
])
def test_grids_of_huge_images_cover_every_pixel_in_exact_integers(size, chip, overlap):
    grid = make_grid(size, 1, chip, overlap)
    n = len(grid)
    assert grid[0] == (0, 0) and grid[-1] == (size - chip, 0) and all(type(v) is int for v in grid[n // 2])
    # a gap wider than the stride leaves the pixels between two neighbouring chips uncovered
    for i in sorted({0, 1, n // 3, n // 2, n - 3, n - 2}):
        a, b = grid[i][0], grid[i + 1][0]
        assert 0 < b - a <= chip - overlap, (i, a, b)


@pytest.mark.parametrize("layout", [(1000, 800, 512, 64), (100, 50, 512, 64), (7, 300, 5, 2), (300, 260, 256, 255),
                                    (33, 47, 4, 1)])
def test_membership_index_and_count_agree_with_the_listed_grid(layout):
    grid, eager = make_grid(*layout), _eager_grid(*layout)
    for part, listed in ((grid, eager), (grid[::-3], eager[::-3]), (grid[2:-2:2], eager[2:-2:2])):
        where = {xy: i for i, xy in enumerate(listed)}
        n = len(listed)
        for xy in eager:
            assert (xy in part) == (xy in where) and part.count(xy) == int(xy in where)
            if xy in where:
                assert part.index(xy) == where[xy]
                for start, stop in ((1, None), (-2, None), (0, -1), (None, 3)):
                    lo = 0 if start is None else (max(start + n, 0) if start < 0 else start)
                    hi = n if stop is None else (stop + n if stop < 0 else stop)
                    if lo <= where[xy] < hi:
                        assert part.index(xy, start, stop) == where[xy]
                    else:
                        with pytest.raises(ValueError, match="is not in the chip grid"):
                            part.index(xy, start, stop)
    x, y = eager[-1]
    assert (float(x), np.int64(y)) in grid  # equal as a tuple, so found
    for absent in ((x + 1, y), (x, y + 1), [x, y], (x, y, 0), (x + 0.5, y), (-1, 0), ("0", 0), None, (float("nan"), 0)):
        assert absent not in grid and grid.count(absent) == 0
        with pytest.raises(ValueError, match="is not in the chip grid"):
            grid.index(absent)


def test_membership_in_a_raster_sized_grid_is_immediate():
    grid = make_grid(2**31, 2**31, 512, 64)
    last = grid[-1]
    assert last in grid and grid.index(last) == len(grid) - 1 and grid.count(grid[12345]) == 1
    assert (last[0] - 1, last[1]) not in grid and grid[:-1].count(last) == 0


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_grids_pickle_with_every_protocol(protocol):
    for grid in (make_grid(1000, 800, 512, 64), make_grid(2**31, 2**31, 512, 64)[5:-5:3]):
        back = pickle.loads(pickle.dumps(grid, protocol))
        assert back == grid and repr(back) == repr(grid) and back[-1] == grid[-1]

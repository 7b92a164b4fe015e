import numpy as np
import pytest

from demo.chips import chip_lines, clip_polyline, d4_transform, random_chip


@pytest.mark.parametrize("points,expect", [
    ([[2, 2], [8, 8]], [[[2, 2], [8, 8]]]),                          # wholly inside
    ([[-5, 5], [15, 5]], [[[0, 5], [10, 5]]]),                       # through, both ends outside
    ([[5, 5], [15, 5], [15, 8], [5, 8]], [[[5, 5], [10, 5]], [[10, 8], [5, 8]]]),  # leaves and comes back
    ([[12, 0], [20, 9]], []),                                        # wholly outside
    ([[5, -3], [5, 3], [5, 6]], [[[5, 0], [5, 3], [5, 6]]]),         # a vertex inside keeps its place
])
def test_clip_polyline_keeps_the_pieces_inside_the_box(points, expect):
    pieces = clip_polyline(points, (0, 0), (10, 10))
    assert len(pieces) == len(expect)
    for piece, want in zip(pieces, expect):
        np.testing.assert_allclose(piece, want)


def test_chip_lines_moves_to_chip_pixels_and_drops_short_pieces():
    lines = [(2, np.array([[40.0, 50.0], [90.0, 50.0]])), (1, np.array([[50.0, 20.0], [50.0, 33.0]]))]
    out = chip_lines(lines, 30, 30, 32)
    # The first line crosses the chip at y=20 from x=10 to its far edge 32; the second
    # reaches 3 px into the chip, too short to be a target.
    assert [cid for cid, _ in out] == [2]
    np.testing.assert_allclose(out[0][1], [[10, 20], [32, 20]])


@pytest.mark.parametrize("k", range(4))
@pytest.mark.parametrize("flip", [False, True])
def test_d4_transform_moves_points_with_their_pixels(k, flip):
    img = np.zeros((16, 16, 3), np.uint8)
    pts = np.array([[3.0, 5.0], [12.0, 1.0]])
    for x, y in pts.astype(int):
        img[y, x] = 255
    out, moved = d4_transform(img, [(1, pts)], k, flip)
    lit = {(int(x), int(y)) for y, x in zip(*np.nonzero(out[..., 0]))}
    assert lit == {(int(round(x)), int(round(y))) for x, y in moved[0][1]}
    assert out.flags["C_CONTIGUOUS"]


def test_chips_placed_on_lines_hold_a_line():
    rng = np.random.default_rng(3)
    image = np.zeros((200, 200, 3), np.uint8)
    lines = [(1, np.array([[150.0, 150.0], [190.0, 180.0]]))]
    held = [len(random_chip(rng, [(image, lines)], 64, 10, on_line=1.0)[1]) for _ in range(50)]
    assert min(held) == 1

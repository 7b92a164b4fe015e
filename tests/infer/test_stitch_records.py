import dataclasses
import pickle

import numpy as np
import pytest

from tavrel_morlan.infer import stitch as st

PARAM_DEFAULTS = {"enabled": True, "edge_eps": 4.0, "dedup_chamfer": 8.0, "dedup_cover": 0.8,
                  "join_dist": 24.0, "join_angle_deg": 45.0, "dp_eps": 2.0, "tangent_len": 16.0}


def test_fragment_fields_defaults_and_normalisation():
    assert [f.name for f in dataclasses.fields(st.Fragment)] == [
        "points", "category_id", "score", "chip_idx", "cut_ends", "meta"]
    src = [(0, 0), (0, 0), (5, 0)]
    f = st.Fragment(src, 3, 0.5)
    assert f.points.dtype == np.float64
    np.testing.assert_array_equal(f.points, [[0, 0], [5, 0]])
    assert (f.chip_idx, f.cut_ends, f.meta) == (-1, (False, False), {})
    assert st.Fragment(src, 3, 0.5).meta is not f.meta  # a new dict per record
    # category and score are stored as given
    g = st.Fragment(np.zeros((0, 2)), "c", "s", 7, [1, 0, 1], {"k": 1})
    assert (g.category_id, g.score, g.chip_idx, g.cut_ends, g.meta) == ("c", "s", 7, (True, False), {"k": 1})
    assert g.points.shape == (0, 2)


def test_fragment_never_aliases_the_callers_array_and_behaves_as_a_dataclass():
    arr = np.array([[1.0, 2.0], [3.0, 4.0]])
    f = st.Fragment(arr, 1, 0.9, cut_ends=(0, 1))
    assert f.points is not arr
    f.points[0, 0] = 99.0
    assert arr[0, 0] == 1.0
    r = dataclasses.replace(f, score=0.1)
    assert r.score == 0.1 and r.cut_ends == (False, True)
    back = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(back.points, f.points)
    assert back.cut_ends == f.cut_ends


@pytest.mark.parametrize("ends, exc", [((True,), IndexError), (None, TypeError)])
def test_fragment_bad_cut_ends_raise_the_hosts_errors(ends, exc):
    with pytest.raises(exc):
        st.Fragment([(0, 0), (1, 1)], 1, 0.5, cut_ends=ends)


def test_stitch_params_defaults_and_from_cfg():
    assert {f.name: f.default for f in dataclasses.fields(st.StitchParams)} == PARAM_DEFAULTS
    assert list(PARAM_DEFAULTS) == [f.name for f in dataclasses.fields(st.StitchParams)]
    for empty in (None, {}):
        assert dataclasses.asdict(st.StitchParams.from_cfg(empty)) == PARAM_DEFAULTS
    cfg = {"join_dist": 30, "nonsense": object(), "enabled": "yes"}
    before = dict(cfg)
    p = st.StitchParams.from_cfg(cfg)
    assert cfg == before
    assert p.join_dist == 30 and type(p.join_dist) is int and p.enabled == "yes"
    assert p.dedup_chamfer == 8.0
    assert st.StitchParams(False, 1.0).edge_eps == 1.0

    class Mine(st.StitchParams):
        pass

    assert type(Mine.from_cfg({"dp_eps": 0})) is Mine


# Image 1000 x 800, chip at (488, 0) sized 512 x 512, eps 4 unless stated.
CHIP = dict(chip_x0=488, chip_y0=0, chip_w=512, chip_h=512, image_w=1000, image_h=800)


@pytest.mark.parametrize("pts, chip, eps, want", [
    ([(2, 100), (510, 100)], {}, 4, (True, False)),            # left side cuts, right is the image edge
    ([(4, 100), (4.000001, 300)], {}, 4, (True, False)),       # exactly eps is cut, a little more is real
    ([(200, 508), (200, 507.9)], {}, 4, (True, False)),        # bottom side 512 lies inside the image
    ([(200, 2), (200, 200)], {}, 4, (False, False)),           # the top is the image edge
    ([(1, 100), (9, 100)], {"chip_x0": 4}, 4, (False, False)),  # side exactly eps from the edge: image border
    ([(1, 100), (9, 100)], {"chip_x0": 5}, 4, (True, False)),
    ([(-3, 100), (100, 100)], {"chip_x0": -10}, 4, (False, False)),    # negative origin clips onto the edge
    ([(100, 100), (300, 100)], {"chip_x0": 700}, 4, (False, False)),   # chip past the right edge
    ([(511, 511), (300, 300)], {"chip_x0": 0, "image_w": 2000}, 4, (True, False)),  # corner
    ([(5, 5)], {"chip_x0": 100, "chip_y0": 100}, 8, (True, True)),     # one vertex: both ends alike
    ([], {}, 4, (False, False)),
])
def test_cut_flags(pts, chip, eps, want):
    args = dict(CHIP, **chip)
    assert st.cut_flags(pts, eps=eps, **args) == want


def test_cut_flags_positional_and_string_numbers():
    assert st.cut_flags(np.array([[2.0, 100.0]]), "488", 0, 512, 512, 1000, 800) == (True, True)
    with pytest.raises(ValueError):
        st.cut_flags([1, 2, 3], 0, 0, 10, 10, 10, 10)


def test_replaced_point_functions_are_honoured_by_cut_flags_and_fragment(monkeypatch):
    seen = []
    monkeypatch.setattr(st, "as_points", lambda v: seen.append("as_points") or np.asarray(v, dtype=float)[::-1])
    assert st.cut_flags([(2, 100), (510, 100)], **CHIP) == (False, True)  # flags of the reversed points
    monkeypatch.setattr(st, "dedupe", lambda p: seen.append("dedupe") or p[:1].tolist())
    f = st.Fragment([(0, 0), (5, 0)], 1, 0.5)
    assert f.points == [[5.0, 0.0]]  # the replacement's result, kept as it returned it
    assert seen == ["as_points", "as_points", "dedupe"]

import pickle

import numpy as np
import pytest

from tavrel_morlan.evaluation import polyeval as pe


class Rec:
    """A record with just the attributes the converters read."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


SQ = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]


def test_recall_grid_holds_the_linspace_values():
    g = pe.RECALL_GRID
    assert g.dtype == np.float64 and g.shape == (101,)
    np.testing.assert_array_equal(g, np.linspace(0.0, 1.0, 101))
    assert g[0] == 0.0 and g[1] == 0.01 and g[100] == 1.0
    assert g[57] == 0.5700000000000001 and g[70] == 0.7000000000000001
    above = [i for i in range(100) if g[i] != i / 100]
    assert above == [35, 41, 47, 57, 69, 70, 82, 83, 94, 95]


@pytest.mark.parametrize("t, text", [
    (5, "5"), (5.0, "5"), (0.5, "0.5"), (10.0, "10"), (2.25, "2.25"), (0.1 + 0.2, "0.3"),
    (0.0001, "0.0001"), (1e-05, "1e-05"), (999999.5, "1e+06"), (2.5e7, "2.5e+07"), (-0.0, "-0"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan"), (-float("nan"), "nan"),
    (np.float32(0.5), "0.5"), (123456.5, "123456"), (123457.5, "123458"),
])
def test_format_threshold(t, text):
    assert pe.format_threshold(t) == text


def test_format_threshold_refuses_non_numbers():
    with pytest.raises(TypeError):
        pe.format_threshold(None)


@pytest.mark.parametrize("cid, want", [(3.0, 3), (2.9, 2), (-2.9, -2), ("7", 7), (np.int64(4), 4), (True, 1)])
def test_category_id_takes_host_int(cid, want):
    p = pe.PredLine(SQ, cid, 0.5)
    assert p.category_id == want and type(p.category_id) is int


def test_records_normalise_fields():
    p = pe.PredLine(np.array([[1, 2], [3, 4]], dtype=np.int32), 1, np.float32(0.3))
    assert p.points.dtype == np.float64 and p.points.shape == (2, 2)
    assert type(p.score) is float and p.score == float(np.float32(0.3))
    assert pe.PredLine(SQ, 1, "0.25").score == 0.25
    assert pe.PredLine([], 1, True).points.shape == (0, 2)
    g = pe.GTLine(SQ, 2)
    assert g.iscrowd is False
    assert pe.GTLine(SQ, 2, 2).iscrowd is True and pe.GTLine(SQ, 2, None).iscrowd is False
    # A field assigned later is not normalised again.
    p.score = "x"
    assert p.score == "x"


@pytest.mark.parametrize("make", [
    lambda: pe.PredLine(SQ, 1),                 # score is required
    lambda: pe.PredLine(SQ, None, 0.5),
    lambda: pe.PredLine(SQ, 1, None),
    lambda: pe.GTLine(SQ, "x"),
    lambda: pe.GTLine([1, 2, 3], 1),            # not a polyline
])
def test_records_refuse_bad_fields(make):
    with pytest.raises((TypeError, ValueError)):
        make()


def test_records_are_real_dataclasses():
    import dataclasses

    assert [f.name for f in dataclasses.fields(pe.PredLine)] == ["points", "category_id", "score"]
    assert [f.name for f in dataclasses.fields(pe.GTLine)] == ["points", "category_id", "iscrowd"]
    assert pe.PredLine.__hash__ is None
    p = pe.PredLine(points=SQ, category_id=1, score=0.5)
    assert repr(p).startswith("PredLine(points=array(")
    q = pickle.loads(pickle.dumps(p))
    assert q == p and q is not p


def test_equality_compares_points_by_value():
    a, b = pe.GTLine(SQ, 1), pe.GTLine(np.array(SQ), 1)
    assert a == b
    assert a != pe.GTLine(SQ[:2], 1)
    assert a != pe.GTLine(SQ, 1, True)
    assert a != pe.PredLine(SQ, 1, 1.0)  # another record type
    nan = pe.PredLine(SQ, 1, float("nan"))
    assert nan == nan  # the same object, as tuple comparison gives


def test_converters_return_records_themselves():
    p = pe.PredLine(SQ, 1, 0.5)
    p.score = None  # no longer normalised: still returned as is
    assert pe.as_pred(p) is p
    g = pe.GTLine(SQ, 1)
    assert pe.as_gt(g) is g

    class Sub(pe.GTLine):
        pass

    s = Sub(SQ, 1)
    assert pe.as_gt(s) is s


@pytest.mark.parametrize("attrs, score", [
    ({}, 1.0), ({"score": None}, 1.0), ({"score": 0}, 0.0), ({"score": "0.25"}, 0.25), ({"score": -2}, -2.0),
])
def test_as_pred_scores(attrs, score):
    p = pe.as_pred(Rec(points=SQ, category_id=1, **attrs))
    assert type(p) is pe.PredLine and p.score == score
    assert np.isnan(pe.as_pred(Rec(points=SQ, category_id=1, score=float("nan"))).score)


@pytest.mark.parametrize("attrs, crowd", [({}, False), ({"iscrowd": None}, False), ({"iscrowd": 0}, False),
                                          ({"iscrowd": 1}, True), ({"iscrowd": 2}, True)])
def test_as_gt_crowd_flag(attrs, crowd):
    assert pe.as_gt(Rec(points=SQ, category_id=1, **attrs)).iscrowd is crowd


def test_converters_cross_record_kinds_and_annotation_records():
    assert pe.as_pred(pe.GTLine(SQ, 3, True)).score == 1.0
    assert pe.as_gt(pe.PredLine(SQ, 3, 0.1)).iscrowd is False
    ann = Rec(points=np.array(SQ), category_id=2, score=None, iscrowd=1)  # an annotation record
    assert pe.as_pred(ann).score == 1.0 and pe.as_gt(ann).iscrowd is True


def test_only_a_missing_attribute_counts_as_absent():
    class Raising:
        points = SQ
        category_id = 1

        @property
        def score(self):
            raise RuntimeError("broken score")

        @property
        def iscrowd(self):
            raise ZeroDivisionError

    with pytest.raises(RuntimeError, match="broken score"):
        pe.as_pred(Raising())
    with pytest.raises(ZeroDivisionError):
        pe.as_gt(Raising())


@pytest.mark.parametrize("conv", [pe.as_pred, pe.as_gt])
@pytest.mark.parametrize("x", [{"points": SQ, "category_id": 1, "score": 0.5}, None, SQ])
def test_converters_refuse_objects_without_the_attributes(conv, x):
    with pytest.raises(AttributeError):
        conv(x)


def test_list_forms():
    assert pe.preds_from_annotations([]) == [] and pe.gts_from_annotations(()) == []
    recs = [Rec(points=SQ, category_id=i) for i in (3, 1, 2)]
    out = pe.preds_from_annotations(r for r in recs)
    assert [p.category_id for p in out] == [3, 1, 2]
    same = pe.GTLine([], 1, True)
    kept = pe.gts_from_annotations([same, Rec(points=[], category_id=1)])
    assert kept[0] is same and kept[1].points.shape == (0, 2)
    with pytest.raises(TypeError):
        pe.preds_from_annotations(5)
    with pytest.raises(AttributeError):
        pe.gts_from_annotations([recs[0], {}])


def test_replaced_converter_is_used_by_the_list_forms(monkeypatch):
    monkeypatch.setattr(pe, "as_pred", lambda a: ("converted", a))
    assert pe.preds_from_annotations([1]) == [("converted", 1)]


def test_replaced_point_conversion_is_used_by_both_records(monkeypatch):
    monkeypatch.setattr(pe, "as_points", lambda v: ("converted", v))
    assert pe.PredLine(SQ, 1, 0.5).points == ("converted", SQ)
    assert pe.GTLine(SQ, 1).points == ("converted", SQ)


def test_replaced_gt_converter_is_used_by_the_list_form(monkeypatch):
    monkeypatch.setattr(pe, "as_gt", lambda a: ("converted", a))
    assert pe.gts_from_annotations([1]) == [("converted", 1)]

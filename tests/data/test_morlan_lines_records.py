"""Image and annotation records: construction, normalisation, dictionary forms and reading."""

import copy
import dataclasses
import pickle

import numpy as np
import pytest

from tavrel_morlan.data import morlan_lines as ml
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage


def test_module_constants_and_exports():
    assert ml.FORMAT == "morlan-lines" and ml.FORMAT_VERSION == "1.0"
    assert set(ml.__all__) == {"FORMAT", "FORMAT_VERSION", "MorlanImage", "MorlanAnnotation", "MorlanDoc"}
    for cls in (MorlanImage, MorlanAnnotation, MorlanDoc):
        assert dataclasses.is_dataclass(cls) and cls.__module__ == "tavrel_morlan.data.morlan_lines"


def test_fields_order_defaults_and_fresh_empties():
    assert [f.name for f in dataclasses.fields(MorlanAnnotation)] == [
        "id", "image_id", "category_id", "points", "iscrowd", "occluded", "attributes",
        "parent_annotation_id", "cut_ends", "score"]
    a, b = MorlanImage(1, "a.png", 4, 3), MorlanImage(2, "b.png", 4, 3)
    assert a.extra == {} and a.extra is not b.extra and a.source is a.geo is None
    d1, d2 = MorlanDoc([]), MorlanDoc([])
    assert d1.images is not d2.images and d1.info is not d2.info
    ann = MorlanAnnotation(0, 1, 2, [[1, 2], [3, 4]])
    assert (ann.iscrowd, ann.occluded, ann.attributes, ann.parent_annotation_id, ann.cut_ends, ann.score) == (
        0, False, None, None, (False, False), None)


@pytest.mark.parametrize("points, n", [([[1, 2], [3, 4]], 2), ([], 0), (np.zeros((5, 2), np.float32), 5)])
def test_points_become_float64_arrays(points, n):
    ann = MorlanAnnotation(0, 0, 1, points)
    assert isinstance(ann.points, np.ndarray) and ann.points.dtype == np.float64 and ann.points.shape == (n, 2)
    assert ann.n_vertices == n


def test_normalisation_copies_and_pairs_cut_ends():
    src = np.array([[1.0, 2.0], [3.0, 4.0]])
    ann = MorlanAnnotation(0, 0, 1, src, cut_ends=[1, "", 7])
    assert ann.cut_ends == (True, False) and type(ann.cut_ends) is tuple
    src[0, 0] = 99.0
    assert ann.points[0, 0] == 1.0
    ann.cut_ends = [0, 1]  # reassignment is not normalised
    assert ann.cut_ends == [0, 1]
    with pytest.raises(AttributeError):
        ann.n_vertices = 3


@pytest.mark.parametrize("cut_ends, error", [([True], IndexError), (True, TypeError)])
def test_bad_cut_pairs(cut_ends, error):
    with pytest.raises(error):
        MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]], cut_ends=cut_ends)


def test_bad_points_reach_the_caller():
    with pytest.raises(ValueError):
        MorlanAnnotation(0, 0, 1, [[1, 2, 3]])


def test_records_compare_copy_and_pickle():
    a = MorlanAnnotation(3, 1, 2, [[1.5, 2.0], [3.0, float("nan")]], score=0.5)
    b = MorlanAnnotation(3, 1, 2, [[1.5, 2.0], [3.0, float("nan")]], score=0.5)
    assert a == b and a != MorlanAnnotation(3, 1, 2, [[1.5, 2.0], [3.0, 4.0]], score=0.5)
    assert a != MorlanAnnotation(3, 1, 2, [[1.5, 2.0]], score=0.5)
    assert pickle.loads(pickle.dumps(a)) == a and copy.deepcopy(a) == a
    doc = MorlanDoc([{"id": 2, "name": "x"}], [MorlanImage(1, "a.png", 4, 3)], [a])
    assert pickle.loads(pickle.dumps(doc)) == doc


def test_image_to_dict_optional_keys_and_extra_merge():
    img = MorlanImage(1, "a.png", 640, 480, source=None, geo={}, extra={"width": 5, "zz": 1})
    d = img.to_dict()
    assert list(d) == ["id", "file_name", "width", "height", "geo", "zz"]
    assert d["width"] == 5 and d["geo"] == {}


def test_image_from_dict_conversions_and_extra_order():
    obj = {"id": "7", "file_name": 12, "width": 640.9, "height": 480, "source": None,
           "zeta": 1, "alpha": 2, "extra": {"x": 1}}
    img = MorlanImage.from_dict(obj)
    assert (img.id, img.file_name, img.width, img.height, img.source) == (7, "12", 640, 480, None)
    assert list(img.extra.items()) == [("zeta", 1), ("alpha", 2), ("extra", {"x": 1})]
    assert list(img.to_dict()) == ["id", "file_name", "width", "height", "zeta", "alpha", "extra"]
    assert MorlanImage.from_dict(img.to_dict()) == img


@pytest.mark.parametrize("obj, error", [
    ({"file_name": "a", "width": 1, "height": 1}, KeyError("id")),
    ({"id": 1, "width": 1, "height": 1}, KeyError("file_name")),
    ({"id": 1, "file_name": "a", "width": 1}, KeyError("height")),
    ({"id": None, "file_name": "a", "width": 1, "height": 1}, TypeError()),
    ({"id": "x", "file_name": "a", "width": 1, "height": 1}, ValueError()),
])
def test_image_from_dict_failures(obj, error):
    with pytest.raises(type(error)) as info:
        MorlanImage.from_dict(obj)
    if isinstance(error, KeyError):
        assert info.value.args == error.args


def test_minimal_annotation_reads_defaults_and_writes_five_keys():
    ann = MorlanAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": [[0, 0], [1, 1]], "junk": 1})
    assert (ann.iscrowd, ann.occluded, ann.attributes, ann.parent_annotation_id, ann.cut_ends, ann.score) == (
        0, False, None, None, (False, False), None)
    assert list(ann.to_dict()) == ["id", "image_id", "category_id", "iscrowd", "points"]


@pytest.mark.parametrize("extra, field, value", [
    ({"cut_ends": [1, 0, 1]}, "cut_ends", (True, False)),
    ({"cut_ends": []}, "cut_ends", (False, False)),
    ({"cut_ends": None}, "cut_ends", (False, False)),
    ({"occluded": "yes"}, "occluded", True),
    ({"iscrowd": True}, "iscrowd", 1),
    ({"score": 1}, "score", 1),
    ({"attributes": {"k": [1]}}, "attributes", {"k": [1]}),
    ({"parent_annotation_id": "p"}, "parent_annotation_id", "p"),
])
def test_annotation_from_dict_fields(extra, field, value):
    ann = MorlanAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": [], **extra})
    got = getattr(ann, field)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("points, rows", [([], []), ([1, 2, 3, 4], [[1, 2], [3, 4]]),
                                          ([[1, 2], [3, 4.5]], [[1, 2], [3, 4.5]]),
                                          ([[True, 2**60], [1, 2]], [[1, 2.0**60], [1, 2]])])
def test_annotation_points_read(points, rows):
    ann = MorlanAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": points})
    assert ann.points.dtype == np.float64 and ann.points.reshape(-1, 2).tolist() == rows
    assert ann.to_dict()["points"] == [[float(x), float(y)] for x, y in rows]


@pytest.mark.parametrize("obj, error", [
    ({"id": 1, "image_id": 2, "category_id": 3, "points": [1, 2, 3]}, ValueError),
    ({"id": 1, "image_id": 2, "category_id": 3, "points": [[1, 2], [3]]}, ValueError),
    ({"id": 1, "image_id": 2, "category_id": 3, "points": "ab"}, ValueError),
    ({"id": 1, "image_id": 2, "category_id": 3, "points": [], "cut_ends": [True]}, IndexError),
    ({"id": 1, "image_id": 2, "category_id": 3}, KeyError),
    ({"id": 1, "category_id": 3, "points": []}, KeyError),
])
def test_annotation_from_dict_failures(obj, error):
    with pytest.raises(error):
        MorlanAnnotation.from_dict(obj)


def test_annotation_to_dict_optional_members():
    ann = MorlanAnnotation(1, 2, 3, [[1.23456, 2]], iscrowd=True, occluded=1, attributes={},
                           parent_annotation_id=0, cut_ends=(False, True), score=0.123456789)
    d = ann.to_dict()
    assert d == {"id": 1, "image_id": 2, "category_id": 3, "iscrowd": 1, "points": [[1.235, 2.0]],
                 "parent_annotation_id": 0, "cut_ends": [False, True], "score": 0.12346, "occluded": True}
    assert list(d) == ["id", "image_id", "category_id", "iscrowd", "points", "occluded",
                       "parent_annotation_id", "cut_ends", "score"]
    assert ann.to_dict(1)["points"] == [[1.2, 2.0]] and ann.to_dict(1)["score"] == 0.12346
    ann.occluded, ann.score, ann.cut_ends = False, 0.0, (False, False)
    d = ann.to_dict()
    assert "occluded" not in d and "cut_ends" not in d and d["score"] == 0.0


def test_annotation_to_dict_non_finite_and_reassigned_points():
    ann = MorlanAnnotation(1, 2, 3, [[float("nan"), float("inf")]], score=float("-inf"))
    d = ann.to_dict()
    assert np.isnan(d["points"][0][0]) and d["points"][0][1] == float("inf") and d["score"] == float("-inf")
    ann.points = [(1, 2), [3.3333, 4]]
    assert ann.to_dict(2)["points"] == [[1.0, 2.0], [3.33, 4.0]]
    ann.points = np.zeros((2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        ann.to_dict()
    ann.points = [[1.0]]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        ann.to_dict()
    ann.points = [1.0, 2.0]
    with pytest.raises(TypeError, match="cannot unpack non-iterable float object"):
        ann.to_dict()


def test_annotation_round_trip_reads_back_the_same_record():
    ann = MorlanAnnotation(5, 6, 7, [[1.0, 2.5], [3.25, 4.0]], iscrowd=1, occluded=True,
                           attributes={"a": 1}, parent_annotation_id=3, cut_ends=(True, False), score=0.25)
    assert MorlanAnnotation.from_dict(ann.to_dict()) == ann


def test_doc_to_dict_shares_info_and_categories():
    cats = [{"id": 1, "name": "a"}]
    doc = MorlanDoc(cats)
    d = doc.to_dict()
    assert d == {"info": {}, "categories": cats, "images": [], "annotations": []}
    assert list(d) == ["info", "categories", "images", "annotations"]
    assert d["info"] is doc.info and d["categories"] is cats


class TaggedImage(MorlanImage):
    pass


@dataclasses.dataclass
class ScoredAnnotation(MorlanAnnotation):
    source: str = "model"

    def to_dict(self, ndigits=3):
        d = super().to_dict(ndigits)
        d["source"] = self.source
        return d


def test_from_dict_builds_subclasses_and_to_dict_overrides_are_used(tmp_path):
    img = TaggedImage.from_dict({"id": 1, "file_name": "a.png", "width": 4, "height": 3})
    ann = ScoredAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1, "points": [[0, 0], [1, 1]]})
    assert type(img) is TaggedImage and type(ann) is ScoredAnnotation and ann.source == "model"
    assert ann.points.dtype == np.float64
    doc = MorlanDoc([{"id": 1, "name": "a"}], [img], [ann])
    doc.save(tmp_path / "d.json")
    assert (tmp_path / "d.json").read_text().endswith('"source": "model"}]}')


def test_a_replaced_as_points_normalises_every_construction(tmp_path, monkeypatch):
    seen = []

    def shifted(value):
        seen.append(value)
        return np.asarray(value, dtype=np.float64).reshape(-1, 2) + 0.5
    monkeypatch.setattr(ml, "as_points", shifted)
    made = MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])
    listed = MorlanAnnotation.from_dict({"id": 1, "image_id": 0, "category_id": 1, "points": [[0, 0], [1, 1]]})
    tupled = MorlanAnnotation.from_dict({"id": 2, "image_id": 0, "category_id": 1, "points": [(0, 0), (1, 1)]})
    doc = MorlanDoc([{"id": 1, "name": "a"}], [MorlanImage(0, "a.png", 4, 4)], [made])
    merged = doc.merge(doc)
    doc.save(tmp_path / "d.json")
    loaded = MorlanDoc.load(tmp_path / "d.json")
    assert len(seen) == 5
    for a in (made, listed, tupled):
        assert a.points.tolist() == [[0.5, 0.5], [1.5, 1.5]]
    for a in (merged.annotations[1], loaded.annotations[0]):
        assert a.points.tolist() == [[1.0, 1.0], [2.0, 2.0]]

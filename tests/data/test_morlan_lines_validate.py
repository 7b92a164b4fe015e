"""MorlanDoc.validate: every message, its order, and what it leaves alone."""

import numpy as np
import pytest

from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage

NAN, INF = float("nan"), float("inf")


def doc_with(anns, images=None, cats=None):
    return MorlanDoc([{"id": 1, "name": "a"}] if cats is None else cats,
                     [MorlanImage(0, "a.png", 640, 480)] if images is None else images, anns)


def ann(points, image_id=0, category_id=1, id=0):
    return MorlanAnnotation(id, image_id, category_id, points)


def test_empty_documents():
    assert MorlanDoc([]).validate() == ["no categories"]
    assert MorlanDoc([{"id": 1, "name": "a"}]).validate() == []


@pytest.mark.parametrize("points, messages", [
    ([[0, 0], [1, 1]], []),
    ([], ["annotation 0: fewer than 2 distinct vertices"]),
    ([[3, 3], [3, 3]], ["annotation 0: fewer than 2 distinct vertices"]),
    ([[NAN, 1], [2, 2]], ["annotation 0: non-finite coordinates"]),
    ([[INF, 1], [2, 2]], ["annotation 0: non-finite coordinates",
                          "annotation 0: coordinates outside image 0 (640x480)"]),
    ([[-1, -1], [641, 481]], []),
    ([[641.5, 0], [0, 0]], ["annotation 0: coordinates outside image 0 (640x480)"]),
    ([[0, -1.5], [0, 0]], ["annotation 0: coordinates outside image 0 (640x480)"]),
])
def test_annotation_vertex_checks(points, messages):
    assert doc_with([ann(points)]).validate() == messages


BIG = 10**400  # beyond every float


@pytest.mark.parametrize("width, height, points, outside", [
    (BIG, BIG, [[1e308, 1e308], [0, 0]], False),
    (BIG, 10, [[1e308, 0], [0, 11.5]], True),
    (BIG, BIG, [[NAN, 0], [0, NAN]], False),
    (10, BIG, [[-1.5, 0], [0, 0]], True),
    (2**53, 10, [[2.0**53 + 2, 0], [0, 0]], True),
    (2**53 + 1, 10, [[2.0**53 + 2, 0], [0, 0]], False),
    (np.int64(640), np.int64(480), [[641, 481], [0, 0]], False),
    (640.5, 480, [[641.5, 0], [0, 0]], False),
])
def test_bounds_compare_exactly_with_the_image_size(width, height, points, outside):
    # As the host compares x > W + 1: exact for integers of any size, never an OverflowError.
    doc = doc_with([ann(points)], images=[MorlanImage(0, "a.png", width, height)])
    message = f"annotation 0: coordinates outside image 0 ({width}x{height})"
    assert (message in doc.validate()) == outside


def test_unknown_image_stops_the_annotation_checks():
    assert doc_with([ann([], image_id=9, category_id=99)]).validate() == ["annotation 0: unknown image_id 9"]


def test_unknown_category_comes_before_vertex_message():
    assert doc_with([ann([[1, 1]], category_id=5)]).validate() == [
        "annotation 0: unknown category_id 5", "annotation 0: fewer than 2 distinct vertices"]


def test_duplicates_and_document_order():
    images = [MorlanImage(4, "a.png", 0, 5), MorlanImage(4, "b.png", 10, 10), MorlanImage(4, "c.png", 3, -1)]
    anns = [ann([[0, 0], [11, 11]], image_id=4, id=7), ann([[0, 0]], image_id=4, id=7)]
    assert doc_with(anns, images, cats=[]).validate() == [
        "no categories", "duplicate image ids", "duplicate annotation ids",
        "image 4: non-positive size 0x5", "image 4: non-positive size 3x-1",
        "annotation 7: unknown category_id 1", "annotation 7: coordinates outside image 4 (3x-1)",
        "annotation 7: unknown category_id 1", "annotation 7: fewer than 2 distinct vertices"]


def test_file_check(tmp_path):
    (tmp_path / "there.png").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    images = [MorlanImage(0, "there.png", 0, 5), MorlanImage(1, "gone.png", 5, 5), MorlanImage(2, "sub", 5, 5),
              MorlanImage(3, str(tmp_path / "there.png"), 5, 5)]
    doc = doc_with([], images)
    assert doc.validate(image_root=tmp_path, check_files=True) == [
        "image 0: non-positive size 0x5", "image 1: file not found gone.png"]
    assert doc.validate(image_root=str(tmp_path)) == ["image 0: non-positive size 0x5"]
    assert doc.validate(check_files=True) == ["image 0: non-positive size 0x5"]


def test_zero_width_image_bounds_and_no_vertex_count_check():
    doc = doc_with([ann([[1, 0], [0.5, 0]])], [MorlanImage(0, "a.png", 0, 10)],
                   cats=[{"id": 1, "name": "a", "n_points": 9}, {"id": 1, "name": "b"}])
    assert doc.validate() == ["image 0: non-positive size 0x10"]
    doc.annotations[0].points[0, 0] = 1.5
    assert doc.validate()[-1] == "annotation 0: coordinates outside image 0 (0x10)"


@pytest.mark.parametrize("change, error", [
    (lambda d: d.categories.append({"name": "no id"}), KeyError),
    (lambda d: setattr(d.images[0], "width", "wide"), TypeError),
    (lambda d: setattr(d.annotations[0], "points", [[1, 2, 3]]), ValueError),
])
def test_values_a_check_cannot_evaluate_raise(change, error):
    doc = doc_with([ann([[0, 0], [1, 1]])])
    change(doc)
    with pytest.raises(error):
        doc.validate()


def test_validate_uses_a_replaced_dedupe(monkeypatch):
    from tavrel_morlan.data import morlan_lines as ml
    monkeypatch.setattr(ml, "dedupe", lambda p: p[:1])
    assert doc_with([ann([[0, 0], [1, 1]])]).validate() == ["annotation 0: fewer than 2 distinct vertices"]


def test_messages_print_names_with_undecodable_bytes(tmp_path):
    import os
    name = os.fsdecode(b"caf\xe9.png")
    doc = doc_with([], [MorlanImage(0, name, 640, 480)])
    assert doc.validate(image_root=tmp_path, check_files=True) == ["image 0: file not found " + name]


def test_an_overridden_image_index_may_be_any_mapping():
    from types import MappingProxyType

    class Viewed(MorlanDoc):
        def image_by_id(self):
            return MappingProxyType(super().image_by_id())
    doc = Viewed([{"id": 1, "name": "a"}], [MorlanImage(0, "a.png", 4, 4)],
                 [ann([[0, 0], [9, 9]]), ann([[0, 0], [1, 1]], image_id=3, id=1)])
    assert doc.validate() == ["annotation 0: coordinates outside image 0 (4x4)", "annotation 1: unknown image_id 3"]

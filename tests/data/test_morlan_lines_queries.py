"""MorlanDoc lookups, views, next ids, appends, counts, subset and merge."""

import numpy as np
import pytest

from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage


def img(i, name=None):
    return MorlanImage(i, name or f"{i}.png", 64, 48)


def ann(i, image_id, category_id=1, **kw):
    return MorlanAnnotation(i, image_id, category_id, [[0, 0], [1, 1]], **kw)


CATS = [{"id": 1, "name": "road"}, {"id": "2", "name": "rail", "n_points": 5.0},
        {"id": 3.0, "name": 9}, {"id": 1, "name": "shadowed"}]


def test_length_and_truth():
    doc = MorlanDoc(CATS, [img(0), img(1), img(2)], [ann(i, 0) for i in range(10)])
    assert len(doc) == 3 and doc and not MorlanDoc(CATS, [], [ann(0, 0)])


@pytest.mark.parametrize("ids, expected", [([], 0), ([0, 5, 2], 6), ([-3], -2)])
def test_next_ids(ids, expected):
    doc = MorlanDoc([], [img(i) for i in ids], [ann(i, 0) for i in ids])
    assert doc.next_image_id() == expected and doc.next_annotation_id() == expected


def test_category_lookups():
    doc = MorlanDoc(CATS)
    assert doc.category_ids == {1, 2, 3}
    assert [doc.category_name(c) for c in (1, 2, 3, 12, -4)] == ["road", "rail", "9", "12", "-4"]
    assert doc.n_points_of(1) == 2 and doc.n_points_of(2) == 5
    with pytest.raises(KeyError) as err:
        doc.n_points_of(7)
    assert err.value.args == (7,)


@pytest.mark.parametrize("cats, call, error", [
    ([{"name": "x"}], lambda d: d.category_ids, KeyError("id")),
    ([{"name": "x"}], lambda d: d.per_class_counts(), KeyError("id")),
    ([{"id": 1}], lambda d: d.category_name(1), KeyError("name")),
    ([{"id": "one", "name": "x"}], lambda d: d.category_name(1), ValueError()),
    ([{"id": 1, "name": "x", "n_points": "many"}], lambda d: d.n_points_of(1), ValueError()),
])
def test_category_lookup_failures(cats, call, error):
    with pytest.raises(type(error)) as err:
        call(MorlanDoc(cats))
    if isinstance(error, KeyError):
        assert err.value.args == error.args


def test_lookups_stop_at_the_first_match():
    doc = MorlanDoc([{"id": 1, "name": "a"}, {"name": "no id"}])
    assert doc.category_name(1) == "a" and doc.n_points_of(1) == 2


def test_image_by_id_keeps_the_last_of_a_shared_id():
    a, b = img(4, "a.png"), img(4, "b.png")
    index = MorlanDoc([], [img(1), a, b]).image_by_id()
    assert list(index) == [1, 4] and index[4] is b


def test_anns_by_image_key_order_and_lists():
    anns = [ann(0, 7), ann(1, 2), ann(2, 7), ann(3, 9)]
    doc = MorlanDoc([], [img(2), img(5), img(7)], anns)
    groups = doc.anns_by_image()
    assert type(groups) is dict and list(groups) == [7, 2, 9, 5]
    assert groups[7] == [anns[0], anns[2]] and groups[7][0] is anns[0] and groups[5] == []
    assert list(MorlanDoc([], [img(3), img(1)]).anns_by_image().items()) == [(3, []), (1, [])]
    assert MorlanDoc([]).anns_by_image() == {}


def test_views_are_new_and_not_cached():
    doc = MorlanDoc([], [img(1)])
    before = doc.image_by_id()
    extra = doc.add_image(img(2))
    assert extra is doc.images[-1] and list(before) == [1] and list(doc.image_by_id()) == [1, 2]
    a = ann(0, 2)
    assert doc.add_annotation(a) is a and doc.anns_by_image()[2] == [a]


def test_per_class_counts():
    cats = [{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}, {"id": 3, "name": "road"},
            {"id": 4, "name": "12"}, {"id": 5, "name": "unused"}]
    anns = [ann(0, 0, 1), ann(1, 0, 3), ann(2, 0, 12), ann(3, 0, 99), ann(4, 0, 99), ann(5, 0, 2)]
    counts = MorlanDoc(cats, [], anns).per_class_counts()
    assert list(counts.items()) == [("road", 2), ("rail", 1), ("12", 1), ("unused", 0), ("99", 2)]
    odd = MorlanDoc(cats[:1], [], [ann(0, 0, [1]), ann(1, 0, 1.0)])  # ids as stored, not converted
    assert odd.per_class_counts() == {"road": 1, "[1]": 1}


def test_per_class_counts_honours_an_overridden_category_name():
    class Upper(MorlanDoc):
        def category_name(self, cid):
            return super().category_name(cid).upper()
    doc = Upper([{"id": 1, "name": "road"}], [], [ann(0, 0, 1), ann(1, 0, 7)])
    assert doc.per_class_counts() == {"ROAD": 1, "7": 1}


def test_subset_shares_records_but_not_lists():
    a0, a1, a9 = ann(0, 0), ann(1, 1), ann(2, 9)
    doc = MorlanDoc(CATS, [img(0), img(1)], [a0, a1, a9], {"k": 1})
    sub = doc.subset(iter(["1", 9, 9.7]))
    assert sub.images == [doc.images[1]] and sub.annotations == [a1, a9] and sub.annotations[0] is a1
    assert sub.categories == CATS and sub.categories is not doc.categories and sub.info == {"k": 1}
    sub.annotations[0].score = 0.5
    sub.add_image(img(5))
    sub.info["new"] = 1
    assert a1.score == 0.5 and len(doc.images) == 2 and doc.info == {"k": 1}
    empty = doc.subset([])
    assert empty.images == [] and empty.annotations == [] and empty.info == doc.info
    with pytest.raises(ValueError):
        doc.subset([1, "x"])


def merge_pair():
    recv = MorlanDoc([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}], [img(i) for i in range(5)],
                     [ann(i, i % 5) for i in range(10)], {"who": "recv"})
    geo = {"crs": "EPSG:4326"}
    other = MorlanDoc([{"id": 5, "name": "a"}, {"id": 6, "name": "b"}],
                      [MorlanImage(7, "x.png", 10, 10, geo=geo), img(3)],
                      [ann(40, 3, 6, parent_annotation_id=2, score=0.5), ann(41, 7, 5)], {"who": "other"})
    return recv, other


def test_merge_renumbers_the_other_document():
    recv, other = merge_pair()
    merged = recv.merge(other)
    assert [i.id for i in merged.images] == [0, 1, 2, 3, 4, 5, 6]
    assert [a.id for a in merged.annotations] == list(range(12))
    new_a, new_b = merged.annotations[10:]
    assert (new_a.image_id, new_a.category_id, new_a.parent_annotation_id, new_a.score) == (6, 2, 2, 0.5)
    assert (new_b.image_id, new_b.category_id) == (5, 1) and merged.images[5].geo is other.images[0].geo
    assert merged.info == {"who": "recv"} and merged.categories == recv.categories
    assert merged.images[0] is recv.images[0]
    np.testing.assert_array_equal(new_a.points, other.annotations[0].points)
    assert [i.id for i in other.images] == [7, 3] and [a.id for a in other.annotations] == [40, 41]
    assert len(recv.images) == 5 and len(recv.annotations) == 10


def test_merge_with_itself_and_into_an_empty_document():
    recv, other = merge_pair()
    doubled = recv.merge(recv)
    assert [i.id for i in doubled.images] == list(range(10)) and len(recv.images) == 5
    assert doubled.annotations[13].image_id == 8
    into_empty = MorlanDoc([{"id": 9, "name": "a"}, {"id": 9, "name": "b"}]).merge(other)
    assert [i.id for i in into_empty.images] == [0, 1] and [a.id for a in into_empty.annotations] == [0, 1]


# The other document's category ids, their names always "fence", "river" (and "wall"), and its
# annotations' category ids, against the receiver's ids 1, 2 (and 3) for the same names.
CATEGORY_REMAPS = {
    "ids swapped": ([2, 1], [2, 1, 2], [1, 2, 1]),
    "ids equal": ([1, 2], [2, 1], [2, 1]),
    "ids shifted": ([5, 6], [6, 5], [2, 1]),
    "an id none of the other's": ([5, 6], [7, 5, 1], [7, 1, 1]),
    "an id repeated: its first position": ([5, 5, 6], [5, 6], [1, 3]),
    "ids held as text": (["1", "2"], ["2", 2], [2, 2]),
}


@pytest.mark.parametrize("theirs, cids, expected", CATEGORY_REMAPS.values(), ids=CATEGORY_REMAPS.keys())
def test_merge_maps_category_ids_by_position(theirs, cids, expected):
    names = ["fence", "river", "wall"][:len(theirs)]
    recv = MorlanDoc([{"id": i + 1, "name": nm} for i, nm in enumerate(names)], [img(0)], [ann(0, 0, 1)])
    other = MorlanDoc([{"id": c, "name": nm} for c, nm in zip(theirs, names)], [img(0)],
                      [ann(k, 0, c) for k, c in enumerate(cids)])
    merged = recv.merge(other)
    assert [a.category_id for a in merged.annotations[1:]] == expected
    assert [a.category_id for a in other.annotations] == cids
    assert merged.categories == recv.categories
    unknown = [f"annotation {k + 1}: unknown category_id {c}" for k, c in enumerate(expected) if c not in (1, 2, 3)]
    assert merged.validate() == unknown
    for mine, theirs_ann in zip(merged.annotations[1:], other.annotations):
        if mine.category_id == theirs_ann.category_id:  # nothing to map to: the annotation's own object
            assert mine.category_id is theirs_ann.category_id


@pytest.mark.parametrize("break_it, error", [
    (lambda r, o: o.categories.reverse(), ValueError("cannot merge docs with different categories")),
    (lambda r, o: o.categories.pop(), ValueError("cannot merge docs with different categories")),
    (lambda r, o: o.annotations.append(ann(50, 99)), KeyError(99)),
    (lambda r, o: o.categories[0].pop("name"), KeyError("name")),
])
def test_merge_failures_leave_both_documents_unchanged(break_it, error):
    recv, other = merge_pair()
    break_it(recv, other)
    before = (list(recv.images), list(recv.annotations), list(other.images), list(other.annotations))
    with pytest.raises(type(error)) as err:
        recv.merge(other)
    assert err.value.args == error.args
    assert before == (list(recv.images), list(recv.annotations), list(other.images), list(other.annotations))
    assert [a.id for a in other.annotations][:2] == [40, 41]


def test_merge_builds_new_records_with_the_module_classes(monkeypatch):
    from tavrel_morlan.data import morlan_lines as ml

    class Image(MorlanImage):
        pass

    class Annotation(MorlanAnnotation):
        pass
    monkeypatch.setattr(ml, "MorlanImage", Image)
    monkeypatch.setattr(ml, "MorlanAnnotation", Annotation)
    doc = MorlanDoc(CATS, [img(0)], [ann(0, 0, cut_ends=(1, 0))])
    merged = doc.merge(doc)
    assert [type(i) for i in merged.images] == [MorlanImage, Image]
    assert [type(a) for a in merged.annotations] == [MorlanAnnotation, Annotation]
    assert merged.annotations[1] == Annotation(1, 1, 1, [[0, 0], [1, 1]], cut_ends=(True, False))

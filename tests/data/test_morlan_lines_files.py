"""MorlanDoc.new, load and save: info block, category normalisation, format check, atomic save."""

import contextlib
import gc
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tavrel_morlan
from tavrel_morlan.data import morlan_lines as ml
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage


def sample_doc():
    doc = MorlanDoc.new([{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "r\u00e9seau"}],
                        source="scan", labelspace="roads-v1")
    doc.add_image(MorlanImage(0, "tiles/\u00e9t\u00e9.png", 640, 480, geo={"crs": "EPSG:3857"}))
    doc.add_image(MorlanImage(3, "b.png", 64, 48, source="s", extra={"note": [1, None]}))
    doc.add_annotation(MorlanAnnotation(0, 0, 1, [[1.23456, 2], [3, float("nan")]], score=0.987654))
    doc.add_annotation(MorlanAnnotation(5, 3, 2, [[0, 0], [10, 10], [20, 5]], occluded=True,
                                        attributes={"lanes": 2}, cut_ends=(True, False)))
    return doc


def test_new_info_block_and_categories():
    doc = MorlanDoc.new([{"id": "3", "name": 7, "colour": "red"}, {"id": 3.9, "name": "b", "n_points": "5"}])
    assert doc.categories == [{"id": 3, "name": "7", "n_points": 2}, {"id": 3, "name": "b", "n_points": 5}]
    assert list(doc.categories[0]) == ["id", "name", "n_points"]
    assert doc.info == {"format": "morlan-lines", "version": "1.0", "source": "", "labelspace": "",
                        "generator": "tavrel_morlan " + tavrel_morlan.__version__}
    assert list(doc.info) == ["format", "version", "source", "labelspace", "generator"]
    assert doc.images == [] and doc.annotations == [] and type(doc) is MorlanDoc


def test_new_extra_keywords_keep_places():
    doc = MorlanDoc.new([], source="s", zeta=1, format="other", alpha=2, labelspace="l")
    assert list(doc.info.items()) == [("format", "other"), ("version", "1.0"), ("source", "s"),
                                      ("labelspace", "l"), ("generator", doc.info["generator"]),
                                      ("zeta", 1), ("alpha", 2)]


@pytest.mark.parametrize("entry, error", [({"name": "a"}, KeyError), ({"id": 1}, KeyError),
                                          ({"id": 1, "name": "a", "n_points": None}, TypeError),
                                          ({"id": "x", "name": "a"}, ValueError)])
def test_new_bad_categories(entry, error):
    with pytest.raises(error):
        MorlanDoc.new([entry])


def test_new_on_a_subclass_builds_the_subclass():
    class MyDoc(MorlanDoc):
        pass
    assert type(MyDoc.new([])) is MyDoc and type(MyDoc.load) is type(MorlanDoc.load)


@pytest.mark.parametrize("indent", [None, 2])
def test_save_load_round_trip_and_bytes(tmp_path, indent):
    doc = sample_doc()
    path = tmp_path / "deep" / "er" / "doc.json"
    doc.save(str(path), indent=indent)
    text = path.read_bytes()
    assert text == json.dumps(doc.to_dict(), indent=indent).encode("ascii")
    assert (text.count(b"\n") == 0) == (indent is None) and not text.endswith(b"\n")
    assert b"\\u00e9" in text and b"NaN" in text
    back = MorlanDoc.load(path)
    back.save(tmp_path / "again.json", indent=indent)
    assert (tmp_path / "again.json").read_bytes() == text
    assert back.images == doc.images and back.categories == doc.categories and back.info == doc.info
    assert back.annotations[1] == doc.annotations[1]
    assert sorted(os.listdir(path.parent)) == ["doc.json"]


def test_load_keeps_info_and_categories_as_read(tmp_path):
    path = tmp_path / "f.json"
    path.write_text(json.dumps({"info": {"format": "morlan-lines", "version": "9.9", "x": 1},
                                "categories": [{"id": 1, "name": "a", "colour": "red"}],
                                "images": None, "other": 5}))
    doc = MorlanDoc.load(path)
    assert doc.info == {"format": "morlan-lines", "version": "9.9", "x": 1}
    assert doc.categories == [{"id": 1, "name": "a", "colour": "red"}]
    assert doc.images == [] and doc.annotations == []


@pytest.mark.parametrize("info", [None, {}, False, {"version": "1.0"}])
def test_load_without_format_passes(tmp_path, info):
    path = tmp_path / "f.json"
    path.write_text(json.dumps({"info": info} if info is not False else {}))
    assert MorlanDoc.load(path).info == ({} if not info else info)


@pytest.mark.parametrize("fmt, shown", [("coco", "'coco'"), (None, "None"), (3, "3")])
def test_load_format_mismatch(tmp_path, fmt, shown):
    path = tmp_path / "f.json"
    path.write_text(json.dumps({"info": {"format": fmt}, "images": [{"bad": 1}]}))
    with pytest.raises(ValueError) as err:
        MorlanDoc.load(str(path))
    assert str(err.value) == f"{path}: not a morlan-lines file (format={shown})"


@pytest.mark.parametrize("content, error", [
    ("[1, 2]", ValueError), ('{"info": [1]}', ValueError), ("{nope", ValueError),
    (b"\xff\xfe", UnicodeDecodeError),
    ('{"images": [{"id": 1}], "annotations": [{"nothing": 1}]}', KeyError),
])
def test_load_failures_reach_the_caller(tmp_path, content, error):
    path = tmp_path / "f.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(error) as err:
        MorlanDoc.load(path)
    if error is KeyError:
        assert err.value.args == ("file_name",)
        assert err.value.__notes__ == [f"while reading images[0] of {path}"]
    with pytest.raises(FileNotFoundError):
        MorlanDoc.load(tmp_path / "missing.json")


def test_load_reads_nan_tokens_big_ints_and_duplicate_keys(tmp_path):
    path = tmp_path / "f.json"
    path.write_text('{"info": {"n": NaN, "big": 123456789012345678901234567890, "k": 1, "k": 2},'
                    ' "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "points": [[NaN, Infinity]]}]}')
    doc = MorlanDoc.load(path)
    assert np.isnan(doc.info["n"]) and doc.info["big"] == 123456789012345678901234567890 and doc.info["k"] == 2
    assert np.isnan(doc.annotations[0].points[0, 0]) and doc.annotations[0].points[0, 1] == np.inf


def test_load_honours_replaced_record_classes(tmp_path, monkeypatch):
    seen = []

    class Counting(MorlanAnnotation):
        @classmethod
        def from_dict(cls, d):
            seen.append(d["id"])
            return super().from_dict(d)
    path = tmp_path / "f.json"
    sample_doc().save(path)
    monkeypatch.setattr(ml, "MorlanAnnotation", Counting)
    doc = MorlanDoc.load(path)
    assert seen == [0, 5] and all(type(a) is Counting for a in doc.annotations)


def test_load_leaves_data_from_a_replaced_reader_intact(tmp_path, monkeypatch):
    held = json.loads(json.dumps(sample_doc().to_dict()))
    expected = json.dumps(held)

    class Cached:
        @staticmethod
        def load(f):
            return held
    path = tmp_path / "f.json"
    path.write_text("{}")
    monkeypatch.setattr(ml, "json", Cached)
    doc = MorlanDoc.load(path)
    assert len(doc.images) == 2 and json.dumps(held) == expected


@pytest.mark.parametrize("call", ["load", "load fails", "to_dict", "to_dict fails"])
@pytest.mark.parametrize("enabled", [True, False])
def test_bulk_calls_pause_the_collector_and_restore_it(tmp_path, monkeypatch, call, enabled):
    seen = []

    class Watching(MorlanAnnotation):
        @classmethod
        def from_dict(cls, d):
            seen.append(gc.isenabled())
            return super().from_dict(d)

        def to_dict(self, ndigits=3):
            seen.append(gc.isenabled())
            if call == "to_dict fails":
                raise ValueError("refused")
            return super().to_dict(ndigits)
    path = tmp_path / "doc.json"
    sample_doc().save(path)
    if call == "load fails":
        path.write_text(path.read_text().replace('"image_id": 3', '"image": 3'))
    monkeypatch.setattr(ml, "MorlanAnnotation", Watching)
    doc = MorlanDoc.load(path) if call.startswith("to_dict") else None
    threshold = gc.get_threshold()
    seen.clear()
    (gc.enable if enabled else gc.disable)()
    try:
        if call.startswith("load"):
            with pytest.raises(KeyError) if call == "load fails" else contextlib.nullcontext():
                MorlanDoc.load(path)
        else:
            with pytest.raises(ValueError) if call == "to_dict fails" else contextlib.nullcontext():
                doc.to_dict()
        assert gc.isenabled() == enabled and gc.get_threshold() == threshold
    finally:
        gc.enable()
    assert seen and not any(seen)


@pytest.mark.parametrize("neighbour", ["doc.tmp", "doc.json.tmp", ".doc.json.aaaaaaaaaaaa.tmp", "doc.json.tmp/inside"])
def test_save_replaces_and_leaves_other_files_alone(tmp_path, neighbour):
    # A name a writer might have used for its temporary file is someone else's: it stays.
    path = tmp_path / "doc.json"
    (tmp_path / neighbour).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / neighbour).write_text("the user's own")
    MorlanDoc([{"id": 1, "name": "a"}]).save(path)
    sample_doc().save(path)
    assert len(MorlanDoc.load(path).images) == 2
    assert (tmp_path / neighbour).read_text() == "the user's own"
    assert sorted(os.listdir(tmp_path)) == sorted({"doc.json", neighbour.split("/")[0]})


def test_save_does_not_follow_a_planted_temp_symlink(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (tmp_path / "doc.json.tmp").symlink_to(victim)
    sample_doc().save(tmp_path / "doc.json")
    assert victim.read_text() == "keep me"
    assert len(MorlanDoc.load(tmp_path / "doc.json").annotations) == 2


def test_failed_save_leaves_the_old_file(tmp_path):
    path = tmp_path / "doc.json"
    sample_doc().save(path)
    before = path.read_bytes()
    bad = sample_doc()
    bad.annotations[1].attributes = {"x": object()}
    with pytest.raises(TypeError):
        bad.save(path)
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["doc.json"]


TEMP = r"\.{name}\.[a-z2-7]{{12}}\.tmp"  # a writer's own temporary file for `name`


@pytest.mark.parametrize("blocker, target, error, shown", [
    ("parent is a file", "doc.json/inner.json", FileExistsError, "'{t}/doc.json'"),
    ("parent is a file", "doc.json/sub/inner.json", NotADirectoryError, "'{t}/doc.json/sub'"),
    ("target is a folder", "folder", IsADirectoryError, "'{t}/%s' -> '{t}/folder'" % TEMP.format(name="folder")),
])
def test_failed_saves_raise_the_host_error_and_keep_what_was_there(tmp_path, blocker, target, error, shown):
    # None of these depends on permission bits, so they fail for root as well.
    sample_doc().save(tmp_path / "doc.json")
    (tmp_path / "folder" / "inside").mkdir(parents=True)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    with pytest.raises(error) as err:
        MorlanDoc([]).save(tmp_path / target)
    assert re.search(": " + shown.replace("{t}", re.escape(str(tmp_path))) + "$", str(err.value)), str(err.value)
    assert "PosixPath" not in str(err.value)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    assert len(MorlanDoc.load(tmp_path / "doc.json").images) == 2


CHILD = textwrap.dedent("""
    import sys
    from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
    doc = MorlanDoc([{"id": 1, "name": "a"}])
    pts = [[float(i), float(i) + 0.5] for i in range(16)]
    for i in range(400):
        doc.add_image(MorlanImage(i, f"{i}.png", 64, 64))
    for j in range(30000):
        doc.add_annotation(MorlanAnnotation(j, j % 400, 1, pts))
    print("ready", flush=True)
    while True:
        doc.save(sys.argv[1], indent=2)
""")


def test_killed_save_leaves_a_loadable_file(tmp_path):
    path = tmp_path / "doc.json"
    sample_doc().save(path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, env=env)
    try:
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(1.0)  # several saves, so the kill lands inside one
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    doc = MorlanDoc.load(path)
    assert len(doc.annotations) in (2, 30000)


FULL_DISK = textwrap.dedent("""
    import errno, resource, signal, sys
    from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc
    doc = MorlanDoc([{"id": 1, "name": "a"}])
    for j in range(2000):
        doc.add_annotation(MorlanAnnotation(j, 0, 1, [[0.5, 1.5], [2.5, 3.5]]))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        doc.save(sys.argv[1], indent=2)
    except OSError as e:
        print(errno.errorcode[e.errno], e.filename)
""")


def test_a_write_that_runs_out_of_space_raises_and_keeps_the_old_file(tmp_path):
    path = tmp_path / "doc.json"
    sample_doc().save(path)
    before = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", FULL_DISK, str(path)], env=env, capture_output=True, text=True)
    code, shown = out.stdout.split()
    assert code == "EFBIG" and re.fullmatch(re.escape(str(tmp_path)) + "/" + TEMP.format(name=r"doc\.json"), shown)
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["doc.json"]


def test_save_keeps_the_permissions_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "doc.json"
    sample_doc().save(path)
    fresh = os.stat(path).st_mode & 0o7777
    os.chmod(path, 0o600)
    sample_doc().save(path)
    assert (os.stat(path).st_mode & 0o7777) == 0o600
    os.chmod(path, 0o2640)  # set-id bits are not carried over
    sample_doc().save(path)
    assert (os.stat(path).st_mode & 0o7777) == 0o640
    # A symlink in the target's place is replaced; its pointee lends no permissions.
    victim = tmp_path / "victim"
    victim.write_text("x")
    os.chmod(victim, 0o711)
    path.unlink()
    path.symlink_to(victim)
    sample_doc().save(path)
    assert not path.is_symlink() and (os.stat(path).st_mode & 0o7777) == fresh and victim.read_text() == "x"


def test_format_message_prints_a_path_with_undecodable_bytes(tmp_path):
    path = os.path.join(str(tmp_path), os.fsdecode(b"d\xe9.json"))
    with open(path, "w") as f:
        json.dump({"info": {"format": "coco"}}, f)
    with pytest.raises(ValueError) as err:
        MorlanDoc.load(path)
    assert str(err.value) == path + ": not a morlan-lines file (format='coco')"


def test_new_names_the_generator_from_the_bound_version(monkeypatch):
    monkeypatch.setattr(ml, "__version__", "9.9-test")
    assert MorlanDoc.new([]).info["generator"] == "tavrel_morlan 9.9-test"


def test_overridden_image_and_document_to_dict_are_used(tmp_path):
    class Named(MorlanImage):
        def to_dict(self):
            return {**super().to_dict(), "named": True}

    class Stamped(MorlanDoc):
        def to_dict(self):
            return {**super().to_dict(), "stamp": 1}
    images = [MorlanImage(0, "a.png", 4, 4), Named(1, "b.png", 4, 4), MorlanImage(2, "c.png", 4, 4)]
    plain, stamped = MorlanDoc([], images), Stamped([], images)
    assert [i.get("named") for i in plain.to_dict()["images"]] == [None, True, None]
    for doc, name in ((plain, "plain.json"), (stamped, "stamped.json")):
        doc.save(tmp_path / name)
    saved = {name: json.loads((tmp_path / name).read_text()) for name in ("plain.json", "stamped.json")}
    assert [i.get("named") for i in saved["plain.json"]["images"]] == [None, True, None]
    assert saved["stamped.json"] == {**saved["plain.json"], "stamp": 1}

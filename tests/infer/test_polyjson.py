"""write_polyjson: one shapes JSON file per image, its text, its paths and its image paths."""

import errno
import json
import os
import random
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
from tavrel_morlan.infer.writers import polyjson
from tavrel_morlan.infer.writers.polyjson import _image_path, write_polyjson

GOLDEN = Path(__file__).resolve().parents[1] / "data" / "golden" / "polyjson_c7.json"
CATS = [{"id": 1, "name": "road"}, {"id": 2, "name": "r\u00e9seau \U0001f600"}]


def doc_of(names, anns=()):
    # Each document gets its own category list, so a test that edits it leaves the others alone.
    return MorlanDoc([dict(c) for c in CATS], [MorlanImage(i, n, 640, 480) for i, n in enumerate(names)], list(anns))


def test_module_surface():
    assert polyjson.__all__ == ["write_polyjson"]
    assert polyjson.MorlanDoc is MorlanDoc


def test_golden_file(tmp_path):
    anns = [
        MorlanAnnotation(0, 0, 1, [[12.3456, 12], [3, 4.5]], score=0.87654),
        MorlanAnnotation(1, 0, 1, [[5, 5]], score=0.9),
        MorlanAnnotation(2, 1, 1, [[5, 5], [6, 6]]),
        MorlanAnnotation(3, 0, 2, [[0, 0], [10, -0.0004], [20.125, 5]]),
        MorlanAnnotation(4, 0, 7, [[float("nan"), 1], [2, float("inf")]], score=float("nan")),
        MorlanAnnotation(5, 99, 1, [[0, 0], [1, 1]]),
    ]
    doc = doc_of(["tiles/r3/c7.png", "other.png"], anns)
    out = write_polyjson(doc, tmp_path / "out", image_root=tmp_path / "img")
    assert out == [tmp_path / "out" / "tiles/r3/c7.json", tmp_path / "out" / "other.json"]
    data = out[0].read_bytes()
    assert data == GOLDEN.read_bytes()
    assert data.isascii() and data.endswith(b"}")
    other = json.loads(out[1].read_text())
    assert [s["description"] for s in other["shapes"]] == [""] and other["imagePath"] == "../img/other.png"


def test_image_without_shapes_and_empty_document(tmp_path):
    doc = doc_of(["a.png"], [MorlanAnnotation(0, 0, 1, [])])
    [path] = write_polyjson(doc, str(tmp_path / "o"), None, "4.0", 3)
    assert path.read_text() == ('{\n  "version": "4.0",\n  "flags": {},\n  "shapes": [],\n  "imagePath": "a.png",\n'
                                '  "imageData": null,\n  "imageHeight": 480,\n  "imageWidth": 640\n}')
    assert write_polyjson(MorlanDoc(CATS), tmp_path / "never") == [] and not (tmp_path / "never").exists()


@pytest.mark.parametrize("score", [None, 0.0, 0.5, 0.87654, -0.00001, 1 / 3, 2.00005, float("inf"), -float("inf"), 7])
def test_descriptions(tmp_path, score):
    doc = doc_of(["a.png"], [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]], score=score)])
    [path] = write_polyjson(doc, tmp_path)
    expected = "" if score is None else "score=%.4f" % score
    assert json.loads(path.read_text())["shapes"][0]["description"] == expected


@pytest.mark.parametrize("ndigits, coords, expected", [
    (3, [12.3456, 12], [12.346, 12.0]), (0, [12.5, 13.5], [12.0, 14.0]), (-1, [123.4, 5], [120.0, 0.0]),
    (2, [2.675, -0.001], [2.67, -0.0]),
])
def test_coordinate_rounding(tmp_path, ndigits, coords, expected):
    doc = doc_of(["a.png"], [MorlanAnnotation(0, 0, 1, [coords, [0, 0]])])
    [path] = write_polyjson(doc, tmp_path, ndigits=ndigits)
    assert json.loads(path.read_text())["shapes"][0]["points"][0] == expected


@pytest.mark.parametrize("ndigits", [-3, -1, 0, 1, 2, 4, 5, 8, 12, 19, 25])
def test_rounded_coordinates_are_written_as_the_host_writes_them(tmp_path, ndigits):
    rng = random.Random(ndigits)
    values = [0.0, -0.0, 1e-4, 9.9996e-5, 2.675, 12.5, 2**51 / 10 ** max(ndigits, 0), 1e16, 1e300, 5e-324]
    values += [rng.uniform(-1, 1) * 10.0 ** rng.randint(-9, 18) for _ in range(3000)]
    values += [rng.randint(-10**9, 10**9) / 10 ** rng.randint(0, 9) for _ in range(3000)]
    doc = doc_of(["a.png"], [MorlanAnnotation(0, 0, 1, np.array(values).reshape(-1, 2))])
    [path] = write_polyjson(doc, tmp_path, ndigits=ndigits)
    expected = {"version": "5.5.0", "flags": {}, "shapes": [{
        "label": "road", "points": [[round(x, ndigits), round(y, ndigits)] for x, y in zip(values[::2], values[1::2])],
        "group_id": None, "shape_type": "linestrip", "flags": {}, "description": ""}],
        "imagePath": "a.png", "imageData": None, "imageHeight": 480, "imageWidth": 640}
    assert path.read_text() == json.dumps(expected, indent=2)


@pytest.mark.parametrize("name, rel", [
    ("tiles/r3/c7.png", "tiles/r3/c7.json"), ("/data/scan/c7.png", "c7.json"), ("../c7.png", "c7.json"),
    ("a/../../c7.png", "c7.json"), ("img.", "img..json"), ("a.tar.png", "a.tar.json"), ("img", "img.json"),
    (".hidden", ".hidden.json"), ("..scan.png", "..scan.json"), ("./tiles//c7.png", "tiles/c7.json"),
    ("\\share\\c7.png", "\\share\\c7.json"), ("..", "...json"), ("x/..", "...json"),
])
def test_json_paths(tmp_path, name, rel):
    [path] = write_polyjson(doc_of([name]), tmp_path / "out")
    assert path == tmp_path / "out" / rel and path.is_file()
    assert os.path.commonpath([path.resolve(), (tmp_path / "out").resolve()]) == str((tmp_path / "out").resolve())


@pytest.mark.parametrize("bad", ["", ".", "/", "//"])
def test_names_without_a_final_component_fail_before_writing(tmp_path, bad):
    with pytest.raises(ValueError, match="image 1: file_name"):
        write_polyjson(doc_of(["ok.png", bad]), tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("names, first, second, rel", [
    (["site.tif", "ok.png", "site.vrt"], "site.tif", "site.vrt", "site.json"),
    (["/a/c7.png", "/b/c7.png"], "/a/c7.png", "/b/c7.png", "c7.json"),
    (["t/./x.png", "t//x.jpg"], "t/./x.png", "t//x.jpg", "t/x.json"),
    (["../up.png", "up.json"], "../up.png", "up.json", "up.json"),
])
def test_images_that_share_a_json_file_fail_before_writing(tmp_path, names, first, second, rel):
    with pytest.raises(ValueError) as err:
        write_polyjson(doc_of(names), tmp_path / "out")
    assert str(err.value) == f"images {first!r} and {second!r} would both be written to {str(tmp_path / 'out' / rel)!r}"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("names, where", [
    (["x.png", "x.json/y.png"], "x.json"),
    (["a/x.json/y.png", "b.png", "a/x.png"], "a/x.json"),
])
def test_an_image_whose_file_is_another_ones_folder_fails_before_writing(tmp_path, names, where):
    with pytest.raises(ValueError) as err:
        write_polyjson(doc_of(names), tmp_path / "out")
    assert str(err.value) == (f"images {names[0]!r} and {names[-1]!r} clash at {str(tmp_path / 'out' / where)!r}: "
                              "the JSON file of one is a folder of the other")
    assert not (tmp_path / "out").exists()


def test_a_second_export_replaces_the_files(tmp_path):
    doc = doc_of(["/a/c7.png", "b/d.png"], [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])])
    out = write_polyjson(doc, tmp_path)
    assert out == [tmp_path / "c7.json", tmp_path / "b" / "d.json"]
    assert len(json.loads(out[0].read_text())["shapes"]) == 1
    doc.annotations.clear()
    write_polyjson(doc, tmp_path)
    assert json.loads(out[0].read_text())["shapes"] == [] and sorted(os.listdir(tmp_path)) == ["b", "c7.json"]
    assert os.listdir(tmp_path / "b") == ["d.json"]


def test_shared_image_ids_both_get_the_annotations(tmp_path):
    doc = MorlanDoc(CATS, [MorlanImage(3, "a.png", 1, 1), MorlanImage(3, "b.png", 1, 1)],
                    [MorlanAnnotation(0, 3, 1, [[0, 0], [1, 1]])])
    for path in write_polyjson(doc, tmp_path):
        assert len(json.loads(path.read_text())["shapes"]) == 1


def test_a_planted_symlink_is_replaced_not_followed(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.json").symlink_to(victim)
    [path] = write_polyjson(doc_of(["a.png"]), tmp_path / "out")
    assert victim.read_text() == "keep me" and not path.is_symlink()


def plant(root, layout):
    """Creates `layout` (name -> "dir", "file" or ("link", target)) under root, in order."""
    for name, kind in layout:
        path = root / name
        if kind == "dir":
            path.mkdir(parents=True)
        elif kind == "file":
            path.write_text("not a folder")
        else:
            path.symlink_to(kind[1])


@pytest.mark.parametrize("layout, name, refused, link", [
    ([("out/link", ("link", "../elsewhere"))], "link/evil.png", "link", True),
    ([("out/up", ("link", ".."))], "up/victim.png", "up", True),
    ([("out/a/b", "dir"), ("out/a/b/c", ("link", "../../../elsewhere"))], "a/b/c/d/evil.png", "a/b/c", True),
    ([("out/a", ("link", "b")), ("out/b", "dir")], "a/evil.png", "a", True),
    ([("out/plain", "file")], "plain/evil.png", "plain", False),
])
def test_planted_folder_links_are_not_followed(tmp_path, layout, name, refused, link):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "victim.json").write_text("keep me")
    plant(tmp_path, [("out", "dir")] + layout)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    doc = doc_of(["first.png", name, "after.png"], [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])])
    with pytest.raises(NotADirectoryError) as err:
        write_polyjson(doc, tmp_path / "out")
    shown = str(tmp_path / "out" / refused)
    assert err.value.filename == shown
    assert str(err.value) == "[Errno 20] Not a directory%s: '%s'" % (" (a symbolic link, not followed)" * link, shown)
    # The image before is complete on disk, nothing else was written anywhere.
    assert len(json.loads((tmp_path / "out" / "first.json").read_text())["shapes"]) == 1
    assert sorted(str(p) for p in tmp_path.rglob("*")) == sorted(before + [str(tmp_path / "out" / "first.json")])
    assert (tmp_path / "victim.json").read_text() == "keep me"


def test_a_target_that_cannot_be_replaced_fails_alone(tmp_path):
    (tmp_path / "out" / "b.json" / "inside").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as err:
        write_polyjson(doc_of(["a.png", "b.png", "c.png"]), tmp_path / "out")
    out = tmp_path / "out"
    shown = re.fullmatch(r"\[Errno 21\] Is a directory: '(.*)' -> '(.*)'", str(err.value))
    assert shown and shown[2] == str(out / "b.json")
    assert os.path.dirname(shown[1]) == str(out) and re.fullmatch(r"\.b\.json\.[a-z2-7]{12}\.tmp", os.path.basename(shown[1]))
    assert sorted(os.listdir(out)) == ["a.json", "b.json", "c.json"] and (out / "b.json").is_dir()
    assert json.loads((out / "c.json").read_text())["imagePath"] == "c.png"


def test_the_output_folder_itself_may_be_a_link(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "out").symlink_to("real")
    [path] = write_polyjson(doc_of(["tiles/a.png"]), tmp_path / "out")
    assert path == tmp_path / "out" / "tiles" / "a.json" and (tmp_path / "real" / "tiles" / "a.json").is_file()


def test_sizes_are_converted_and_bad_values_reach_the_caller(tmp_path):
    doc = MorlanDoc(CATS, [MorlanImage(0, "a.png", 640.9, "480")])
    [path] = write_polyjson(doc, tmp_path)
    data = json.loads(path.read_text())
    assert (data["imageWidth"], data["imageHeight"]) == (640, 480)
    doc.images.append(MorlanImage(1, "b.png", "wide", 1))
    with pytest.raises(ValueError):
        write_polyjson(doc, tmp_path / "second")
    assert (tmp_path / "second" / "a.json").is_file()


@pytest.mark.parametrize("name, json_dir, root, expected", [
    ("./tiles//c7.png", Path("out"), None, "tiles/c7.png"),
    ("/abs/c7.png", Path("out"), None, "/abs/c7.png"),
    ("tiles/c7.png", Path("out/tiles"), "data/img", "../../data/img/tiles/c7.png"),
    ("tiles/c7.png", Path("data/img/tiles"), Path("data/img"), "c7.png"),
    ("/data/img/c7.png", Path("/data/out"), "ignored", "../img/c7.png"),
    (".", Path("data/img"), "data/img", "."),
])
def test_image_path(name, json_dir, root, expected):
    assert _image_path(name, json_dir, root) == expected


def test_image_path_falls_back_when_relpath_rejects(monkeypatch, tmp_path):
    def refuse(path, start=None):
        raise ValueError("path is on mount 'C:', start on mount 'D:'")
    monkeypatch.setattr(os.path, "relpath", refuse)
    assert _image_path("tiles//c7.png", Path("out"), "data/img") == "data/img/tiles/c7.png"
    assert _image_path("/abs/c7.png", Path("out"), "data/img") == "/abs/c7.png"
    [path] = write_polyjson(doc_of(["a.png"]), tmp_path, image_root="root")
    assert json.loads(path.read_text())["imagePath"] == "root/a.png"

    def broken(path, start=None):
        raise TypeError("not this one")
    monkeypatch.setattr(os.path, "relpath", broken)
    with pytest.raises(TypeError, match="not this one"):
        _image_path("a.png", Path("out"), "root")


def test_document_member_errors_reach_the_caller(tmp_path, monkeypatch):
    asked = []
    monkeypatch.setattr(polyjson, "_image_path", lambda *args: asked.append(args) or "x.png")
    doc = doc_of(["a.png"], [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])])
    doc.categories[0] = {"name": "no id"}
    with pytest.raises(KeyError):
        write_polyjson(doc, tmp_path)
    assert asked == []  # the image path is asked for after the shapes are built


def test_names_with_undecodable_bytes(tmp_path):
    name = os.fsdecode(b"tiles/caf\xe9.png")  # as the host reads such a name from disk
    [path] = write_polyjson(doc_of([name]), tmp_path / "out", image_root=tmp_path / "img")
    assert path == tmp_path / "out" / os.fsdecode(b"tiles/caf\xe9.json") and path.is_file()
    assert json.loads(path.read_text())["imagePath"] == "../../img/" + name


CHILD_SETUP = """
import json, os, random, resource, signal, sys, time
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
from tavrel_morlan.infer.writers.polyjson import write_polyjson

def doc(images, version):
    anns = [MorlanAnnotation(j, j % images, 1, [[j, version], [j + 0.5, 2 * version], [3.25, j]])
            for j in range(3 * images)]
    return MorlanDoc([{"id": 1, "name": "road"}],
                     [MorlanImage(i, f"f{i % 4}/sub{i % 3}/img{i}.png", 64, 64) for i in range(images)], anns)

def contents(folder):
    return {os.path.relpath(os.path.join(d, n), folder): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(folder) for n in names if n.endswith(".json")}
"""

KILLED = CHILD_SETUP + textwrap.dedent("""
    out, runs = sys.argv[1], int(sys.argv[2])
    docs = [doc(40, 1), doc(40, 2)]
    whole = []
    for k, d in enumerate(docs):
        write_polyjson(d, out + f".ref{k}")
        whole.append(contents(out + f".ref{k}"))
    write_polyjson(docs[0], out)
    rng = random.Random(0)
    partial = []
    for run in range(runs):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, b"go")
            for i in range(10**9):
                write_polyjson(docs[i % 2], out)
        os.close(w)
        os.read(r, 2)
        time.sleep(rng.uniform(0, 0.04))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        now = contents(out)
        assert sorted(now) == sorted(whole[0]), sorted(set(now) ^ set(whole[0]))
        partial += [name for name, data in now.items() if data not in (whole[0][name], whole[1][name])]
    print(json.dumps({"partial": partial, "runs": runs}))
""")


def test_a_killed_export_leaves_every_file_whole(tmp_path):
    # The child is killed at random moments of repeated exports that alternate two contents;
    # every JSON file must then hold one of them whole (temporary files may stay behind).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", KILLED, str(tmp_path / "out"), "30"], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout) == {"partial": [], "runs": 30}


BATCHES = CHILD_SETUP + textwrap.dedent("""
    # Few descriptors, so an export spans many batches (and reopens its folders between them).
    resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    out = sys.argv[1]
    paths = write_polyjson(doc(300, 1), out)
    again = write_polyjson(doc(300, 2), out)
    found = contents(out)
    print(json.dumps([len(paths), paths == again, len(found),
                      all(json.loads(found[os.path.relpath(p, out)])["imagePath"].endswith(f"img{i}.png")
                          for i, p in enumerate(map(str, again))),
                      sorted({json.loads(v)["shapes"][0]["points"][0][1] for v in found.values()})]))
""")


def test_an_export_larger_than_a_batch_writes_every_file(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", BATCHES, str(tmp_path / "out")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout) == [300, True, 300, True, [2.0]]


LONG_PATH = "/".join(["d" * 200] * 21) + "/x.png"  # each part fits, the whole does not


@pytest.mark.parametrize("bad, error, text", [
    ("a\0b.png", ValueError, "embedded null byte"),
    ("sub\0/a.png", ValueError, "embedded null byte"),
    ("sub/\ud800.png", UnicodeEncodeError, "surrogates not allowed"),
    ("x" * 251 + ".png", OSError, "File name too long"),
    ("d" * 256 + "/x.png", OSError, "File name too long"),
    (LONG_PATH, OSError, "File name too long"),
])
def test_a_name_that_cannot_be_written_fails_before_any_file(tmp_path, bad, error, text):
    out = tmp_path / "out"
    with pytest.raises(error, match=text) as err:
        write_polyjson(doc_of(["first.png", "sub/second.png", bad, "after.png"]), out)
    if error is OSError:
        assert err.value.errno == errno.ENAMETOOLONG
        assert err.value.filename == str(out / Path(bad).with_suffix(".json"))
    assert not out.exists()


DESCRIPTORS = CHILD_SETUP + textwrap.dedent("""
    # argv: out, free descriptors left to the export, depth of the deep images' folders.
    out, free, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    deep = "/".join(f"d{k % 7}" for k in range(depth))
    d = doc(60, 1)
    for i, img in enumerate(d.images):
        if i % 3 == 0:
            img.file_name = f"{deep}/img{i}.png"
    expected = [json.dumps(json.loads(open(p).read()), sort_keys=True)
                for p in write_polyjson(d, out + ".ref")]
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1 + free, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    paths = write_polyjson(d, out)
    again = write_polyjson(d, out)
    got = [json.dumps(json.loads(open(p).read()), sort_keys=True) for p in again]
    print(json.dumps([paths == again, got == expected, len(paths)]))
""")


@pytest.mark.parametrize("free, depth", [(250, 1000), (12, 40), (4, 5), (3, 2)])
def test_deep_names_and_few_descriptors(tmp_path, free, depth):
    # A walk holds a bounded number of descriptors, and a batch short of them goes on in smaller
    # batches (and without the ring) instead of failing part-way.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", DESCRIPTORS, str(tmp_path / "out"), str(free), str(depth)],
                             env=env, capture_output=True, text=True, timeout=120)
    finally:
        remove_tree(tmp_path)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout) == [True, True, 60]


def remove_tree(top):
    # Leaf first, without recursion: the host's own tree removal runs out of stack on deep trees.
    stack = [str(top)]
    while stack:
        subfolders = []
        with os.scandir(stack[-1]) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    subfolders.append(entry.path)
                else:
                    os.unlink(entry.path)
        if subfolders:
            stack += subfolders
        else:
            os.rmdir(stack.pop())


NO_RING = CHILD_SETUP + textwrap.dedent("""
    import ctypes, errno, struct
    # A sandbox that refuses io_uring: a seccomp filter answers its set-up call with an error.
    refusal = getattr(errno, sys.argv[2])
    code = [(0x20, 0, 0, 0),                     # A = the system call's number
            (0x15, 0, 1, 425),                   # io_uring_setup?
            (0x06, 0, 0, 0x00050000 | refusal),  # then fail with `refusal`
            (0x06, 0, 0, 0x7FFF0000)]            # else allow
    prog = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
    fprog = struct.pack("HxxxxxxQ", len(code), ctypes.addressof(prog))
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    assert libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) == 0, ctypes.get_errno()
    assert libc.syscall(425, 8, ctypes.create_string_buffer(120)) == -1 and ctypes.get_errno() == refusal
    out = sys.argv[1]
    first = write_polyjson(doc(50, 1), out)
    second = write_polyjson(doc(50, 2), out)
    found = contents(out)
    print(json.dumps([first == second, len(found), sorted({json.loads(v)["shapes"][0]["points"][0][1]
                                                           for v in found.values()})]))
""")


@pytest.mark.skipif(os.uname().machine not in ("x86_64", "aarch64"), reason="system call number of x86_64/aarch64")
@pytest.mark.parametrize("refusal", ["ENOSYS", "EPERM"])
def test_an_export_without_io_uring_writes_every_file(tmp_path, refusal):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", NO_RING, str(tmp_path / "out"), refusal], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout) == [True, 50, [2.0]]


def test_replaced_labels_and_image_paths_are_used(tmp_path, monkeypatch):
    class Upper(MorlanDoc):
        def category_name(self, cid):
            asked.append(cid)
            return super().category_name(cid).upper()
    asked = []
    monkeypatch.setattr(polyjson, "_image_path", lambda *args: "/".join(map(str, args)))
    anns = [MorlanAnnotation(i, 0, 1, [[0, 0], [1, 1]]) for i in range(3)]
    doc = Upper([{"id": 1, "name": "road"}], [MorlanImage(0, "tiles/a.png", 640, 480)], anns)
    [path] = write_polyjson(doc, tmp_path / "out", image_root="img")
    data = json.loads(path.read_text())
    assert [s["label"] for s in data["shapes"]] == ["ROAD"] * 3 and asked == [1, 1, 1]
    assert data["imagePath"] == f"tiles/a.png/{tmp_path / 'out' / 'tiles'}/img"


def test_a_replaced_path_type_gives_the_same_files(tmp_path, monkeypatch):
    names = ["./tiles//c7.png", "/data/scan/c8.png", "a/../../c9.png", "img."]
    doc = MorlanDoc([{"id": 1, "name": "road"}], [MorlanImage(i, n, 640, 480) for i, n in enumerate(names)],
                    [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])])
    native = write_polyjson(doc, tmp_path / "native", image_root="img")
    made = []

    class Counted(type(Path())):
        def __new__(cls, *args):
            made.append(args)
            return super().__new__(cls, *args)
    monkeypatch.setattr(polyjson, "Path", Counted)
    replaced = write_polyjson(doc, tmp_path / "replaced", image_root="img")
    assert [p.relative_to(tmp_path / "replaced") for p in replaced] == [
        p.relative_to(tmp_path / "native") for p in native]
    assert [p.read_bytes() for p in replaced] == [p.read_bytes() for p in native]
    assert {a for a in made if len(a) == 1 and a[0] in names} == {(n,) for n in names}


def test_a_path_object_as_file_name_is_exported_as_its_text(tmp_path):
    # A name that is not a str goes through the host's path type, its folders included.
    [made] = write_polyjson(doc_of([Path("tiles/r3/a.png")]), tmp_path / "path", image_root="img")
    [plain] = write_polyjson(doc_of(["tiles/r3/a.png"]), tmp_path / "str", image_root="img")
    assert made.relative_to(tmp_path / "path") == plain.relative_to(tmp_path / "str")
    assert made.read_bytes() == plain.read_bytes()

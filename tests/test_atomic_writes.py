"""MorlanDoc.save and write_polyjson under racing writers, beside other files, with long names."""

import os
import subprocess
import sys
import textwrap

import pytest

from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
from tavrel_morlan.infer.writers.polyjson import write_polyjson

MAKE_DOC = textwrap.dedent("""
    from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage

    def make_doc(version):
        # Large enough (about 60 kB saved) that a file caught half-written would show.
        images = [MorlanImage(i, f"sub{i % 2}/img{i}.png", 64, 64) for i in range(3)]
        anns = [MorlanAnnotation(j, j % 3, 1, [[j + 0.25 * k, version * k] for k in range(8)]) for j in range(300)]
        return MorlanDoc([{"id": 1, "name": "road"}], images, anns)
""")
exec(MAKE_DOC)

WRITER = MAKE_DOC + textwrap.dedent("""
    import sys
    from tavrel_morlan.infer.writers.polyjson import write_polyjson
    kind, target, runs, me = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    docs = [make_doc(1), make_doc(2)]
    for i in range(runs):
        doc = docs[(i + me) % 2]
        if kind == "save":
            doc.save(target, indent=2)
        else:
            write_polyjson(doc, target)
""")


def write(kind, doc, target):
    if kind == "save":
        doc.save(target, indent=2)
    else:
        write_polyjson(doc, target)


def files_below(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


@pytest.mark.parametrize("kind, target, runs", [("save", "doc.json", 100), ("export", "out", 25)])
def test_racing_writers_leave_readers_a_whole_file(tmp_path, kind, target, runs):
    # Three processes write two contents in turn over one target while this one reads it: every
    # read is one of the two contents whole, no writer fails, and no temporary file stays.
    ref = {}
    for version in (1, 2):
        write(kind, make_doc(version), tmp_path / f"ref{version}" / target)
        for name in files_below(tmp_path / f"ref{version}"):
            ref.setdefault(name, set()).add((tmp_path / f"ref{version}" / name).read_bytes())
    (tmp_path / "race").mkdir()
    write(kind, make_doc(1), tmp_path / "race" / target)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, kind, str(tmp_path / "race" / target), str(runs),
                                 str(me)], env=env, stderr=subprocess.PIPE, text=True) for me in range(3)]
    torn = []
    while any(w.poll() is None for w in writers):
        for name, whole in ref.items():
            data = (tmp_path / "race" / name).read_bytes()
            if data not in whole:
                torn.append((name, len(data)))
    failures = [w.stderr.read()[-2000:] for w in writers if w.wait() != 0]
    assert failures == [] and torn == []
    assert files_below(tmp_path / "race") == sorted(ref)


@pytest.mark.parametrize("kind", ["save", "export"])
def test_names_a_writer_might_use_belong_to_the_user(tmp_path, kind):
    for name in ("doc.json.tmp", "doc.tmp", ".doc.json.tmp", "sub0/img0.json.tmp", "sub0/.img0.json.tmp"):
        (tmp_path / "out" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "out" / name).write_text("the user's own")
    before = files_below(tmp_path / "out")
    write(kind, make_doc(1), tmp_path / "out" / ("doc.json" if kind == "save" else ""))
    after = files_below(tmp_path / "out")
    assert set(before) <= set(after) and all(
        (tmp_path / "out" / name).read_text() == "the user's own" for name in before)


@pytest.mark.parametrize("stem", ["n" * 250, "\u00e9" * 125, "x" * 235 + "\U0001f600" * 3 + "xyz"])
def test_names_that_fill_a_folder_entry_can_be_written(tmp_path, stem):
    # Up to 255 bytes: the temporary file's name is cut to fit, at a character boundary.
    doc = MorlanDoc([{"id": 1, "name": "a"}], [MorlanImage(0, stem + ".png", 4, 4)])
    [path] = write_polyjson(doc, tmp_path / "out")
    assert path.name == stem + ".json" and len(os.fsencode(path.name)) >= 254 and path.is_file()
    saved = tmp_path / "saved" / (stem + ".json")
    doc.save(saved)
    assert len(MorlanDoc.load(saved).images) == 1
    assert os.listdir(tmp_path / "out") == [path.name] and os.listdir(tmp_path / "saved") == [saved.name]


def test_a_users_tmp_file_survives_exporting_its_image(tmp_path):
    (tmp_path / "notes.json.tmp").write_text("mine")
    doc = MorlanDoc([{"id": 1, "name": "a"}], [MorlanImage(0, "notes.png", 4, 4)],
                    [MorlanAnnotation(0, 0, 1, [[0, 0], [1, 1]])])
    write_polyjson(doc, tmp_path)
    assert (tmp_path / "notes.json.tmp").read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == ["notes.json", "notes.json.tmp"]


def test_exports_from_many_threads_into_one_folder(tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    docs = [make_doc(1), make_doc(2)]
    ref = {v: write_polyjson(docs[v - 1], tmp_path / f"ref{v}") for v in (1, 2)}
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: write_polyjson(docs[i % 2], tmp_path / "out"), range(32)))
    assert all(r == results[0] for r in results)
    wholes = [{p.read_bytes() for p in (ref[1][k], ref[2][k])} for k in range(len(results[0]))]
    assert all(p.read_bytes() in whole for p, whole in zip(results[0], wholes))
    assert files_below(tmp_path / "out") == files_below(tmp_path / "ref1")

"""Every Python block of the README runs as written, in order, in one session.

The blocks name the demo's output folder and one more raster; a tiny demo run makes both.
"""

import contextlib
import io
import json
import os
import re
import shutil

import pytest

from demo.run import main as run_demo

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
TINY_DEMO = ["--steps", "1", "--train-scenes", "1", "--scene-size", "96", "--chip", "64", "--overlap", "16",
             "--batch-size", "2", "--raster-size", "160", "--raster-lines", "3", "--workers", "1", "--quiet"]


def python_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), flags=re.S | re.M)


@pytest.fixture
def demo_folder(tmp_path, monkeypatch):
    with contextlib.redirect_stdout(io.StringIO()):
        run_demo(["--out", str(tmp_path / "out" / "demo")] + TINY_DEMO)
    shutil.copy(tmp_path / "out" / "demo" / "raster" / "scene_00.tif", tmp_path / "other.tif")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_readme_has_its_examples():
    blocks = python_blocks()
    assert len(blocks) >= 4
    assert all("TargetBatch" not in b for b in blocks)


def test_every_python_block_runs_in_order(demo_folder):
    session = {"__name__": "readme"}
    printed = io.StringIO()
    for i, block in enumerate(python_blocks()):
        with contextlib.redirect_stdout(printed):
            try:
                exec(compile(block, f"README block {i + 1}", "exec"), session)
            except Exception as e:
                raise AssertionError(f"README block {i + 1} failed: {e!r}\n{block}") from e
    # What the prediction example promises: a stored document that keeps the georeference, its
    # shapes export, and progress shown by tenths rather than by batch.
    with open(demo_folder / "predictions.json", encoding="utf-8") as f:
        stored = json.load(f)
    assert stored["images"][0]["geo"]["geotransform"][1] == 0.5
    assert (demo_folder / "shapes" / "scene_00.json").is_file()
    assert printed.getvalue().splitlines()[-1] == "1 of 1 chips"
    shown = io.StringIO()
    session["shown"][0] = -1
    with contextlib.redirect_stdout(shown):
        for done in range(8, 7752, 8):  # a large raster's batches
            session["progress"](done, 7751)
        session["progress"](7751, 7751)
    assert len(shown.getvalue().splitlines()) == 11  # the first batch, then each tenth
    assert {"mAP", "pixel/f1"} <= session["metrics"].keys()

import re
import sys

import cv2
import numpy as np
import pytest

from tavrel_morlan.data import geo
from tavrel_morlan.infer import tilerun as tr


@pytest.mark.parametrize("image,shape,check", [
    (np.full((480, 640), 7, np.uint8), (480, 640, 3), lambda im: (im == 7).all()),
    (np.dstack([np.full((5, 6), v, np.uint8) for v in (1, 2, 3, 4)]), (5, 6, 3),
     lambda im: (im[0, 0] == [1, 2, 3]).all()),
    (np.full((5, 6, 1), 9, np.uint8), (5, 6, 1), lambda im: (im == 9).all()),
    (np.array([[[0.5, 1.0, 254.7], [300.0, -3.0, 0.0]]]), (1, 2, 3),
     lambda im: im.ravel().tolist() == [0, 1, 254, 255, 0, 0]),
    (np.array([[300, -5]], np.int16), (1, 2, 3), lambda im: im[0, :, 0].tolist() == [255, 0]),
    ([[1, 2], [3, 4]], (2, 2, 3), lambda im: im[1, 1].tolist() == [4, 4, 4]),
])
def test_array_conversions(image, shape, check):
    src = tr.ArraySource(image)
    assert src.image.shape == shape and src.image.dtype == np.uint8 and src.image.flags.c_contiguous
    assert (src.width, src.height) == (shape[1], shape[0])
    assert check(src.image)
    assert src.window(0, 0, 3, 2, 0).shape == (2, 3, shape[2])


@pytest.mark.parametrize("shape", [(), (5,), (2, 8, 8, 3), (1, 1, 1, 1, 1)])
def test_arrays_that_are_not_one_image_are_refused(shape):
    with pytest.raises(ValueError, match=r"^image_rgb must be an \(H, W\) grey or \(H, W, C\) image, got an array of "
                                         rf"shape {re.escape(repr(shape))}$"):
        tr.ArraySource(np.zeros(shape, np.uint8))


def test_conforming_array_is_shared_and_others_are_copied():
    caller = np.zeros((4, 5, 3), np.uint8)
    src = tr.ArraySource(caller)
    caller[1, 2] = 200
    assert (src.window(0, 0, 5, 4)[1, 2] == 200).all()
    for other in (np.zeros((4, 5, 4), np.uint8), np.zeros((5, 4, 3), np.uint8).transpose(1, 0, 2)):
        src = tr.ArraySource(other)
        other[...] = 200
        assert (src.image == 0).all()


def test_base_source_and_full():
    base = tr.ImageSource(10, 20)
    assert (base.width, base.height, base.geo, base.name) == (10, 20, None, "")
    assert list(vars(base)) == ["width", "height", "geo", "name"]
    for call in (lambda: base.window(0, 0, 1, 1), base.full):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert err.value.args == ()

    class Recording(tr.ImageSource):
        def window(self, *args, **kwargs):
            self.asked = (args, kwargs)
            return "pixels"

    rec = Recording(400, 300, {"crs": "x"}, "a.png")
    assert rec.full() == "pixels" and rec.asked == ((0, 0, 400, 300), {})
    arr = tr.ArraySource(np.random.default_rng(0).integers(0, 255, (300, 400, 3), dtype=np.uint8))
    assert arr.full().shape == (300, 400, 3) and (arr.full() == arr.window(0, 0, 400, 300)).all()


def test_array_windows_through_a_replaced_extract_chip(monkeypatch):
    calls = []
    monkeypatch.setattr(tr, "extract_chip", lambda *a: calls.append(a) or "window")
    src = tr.ArraySource(np.zeros((4, 5, 3), np.uint8))
    assert src.window(1, 2, 3, 4) == "window" and src.full() == "window"
    assert [a[1:] for a in calls] == [(1, 2, 3, 4, 114), (0, 0, 5, 4, 114)] and calls[0][0] is src.image


def _fake_header(count, georef=None):
    return lambda path: (georef, 90, 70, count, "Byte")


@pytest.mark.parametrize("count,bands,expect", [
    (1, (1, 2, 3), (1,)), (3, (3, 2, 1), (3, 2, 1)), (3, (1, 1, 1), (1, 1, 1)), (3, (0, 2), (0, 2)),
    (3, iter([2, 7, 3]), (2, 3)),
])
def test_raster_band_selection(monkeypatch, count, bands, expect):
    monkeypatch.setattr(geo, "read_raster_georef", _fake_header(count))
    assert tr.RasterSource("data/scene.tif", bands=bands).bands == expect


@pytest.mark.parametrize("count,bands", [(3, (4,)), (3, (4, 5)), (3, [9, 4]), (1, (2, 3)), (0, (1, 2, 3))])
def test_bands_the_raster_wholly_lacks_are_refused_not_replaced(monkeypatch, count, bands):
    monkeypatch.setattr(geo, "read_raster_georef", _fake_header(count))
    with pytest.raises(ValueError) as err:
        tr.RasterSource("data/scene.tif", bands=bands)
    assert str(err.value) == f"band {bands[0]} out of range 1..{count} in data/scene.tif"


def test_refused_band_reads_as_the_raster_reader_says_it(tmp_path):
    from osgeo import gdal

    path = tmp_path / "rgb.tif"
    gdal.GetDriverByName("GTiff").Create(str(path), 8, 8, 3, gdal.GDT_Byte).FlushCache()
    with pytest.raises(ValueError) as by_source:
        tr.RasterSource(path, bands=(4,))
    with pytest.raises(ValueError) as by_reader:
        geo.read_raster_window(path, 0, 0, 8, 8, bands=(1, 4))
    assert str(by_source.value) == str(by_reader.value) == f"band 4 out of range 1..3 in {path}"


def test_raster_source_reads_header_only_and_windows_at_call_time(monkeypatch):
    from pathlib import Path

    class Ref:
        def to_json(self):
            return {"crs": "EPSG:32633"}

    seen = []
    monkeypatch.setattr(geo, "read_raster_georef", lambda p: seen.append(p) or (Ref(), 90, 70, 3, "Byte"))
    src = tr.RasterSource("data/scene.tif", bands=[2], stretch="minmax")
    assert seen == [Path("data/scene.tif")] and isinstance(seen[0], Path)
    assert list(vars(src)) == ["path", "bands", "stretch", "width", "height", "geo", "name"]
    assert (src.width, src.height, src.geo, src.name, src.bands) == (90, 70, {"crs": "EPSG:32633"}, "scene.tif", (2,))
    calls = []
    monkeypatch.setattr(geo, "read_raster_window", lambda *a, **k: calls.append((a, k)) or "win")
    src.stretch = "none"  # read at every window
    assert src.window(1, 2, 3, 4, 5) == "win"
    assert calls == [((src.path, 1, 2, 3, 4), {"bands": (2,), "stretch": "none", "pad_value": 5})]


def test_real_geotiff_through_open_source(tmp_path):
    from osgeo import gdal

    path = tmp_path / "scene.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 40, 30, 3, gdal.GDT_Byte, ["TILED=YES", "COMPRESS=DEFLATE",
                                                                                    "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    ds.SetGeoTransform((10.0, 2.0, 0.0, 50.0, 0.0, -2.0))
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(np.full((30, 40), 10 * (b + 1), np.uint8))
    ds = None
    src = tr.open_source(str(path), geo={"ignored": True})
    assert isinstance(src, tr.RasterSource) and src.name == "scene.tif" and (src.width, src.height) == (40, 30)
    assert src.geo["geotransform"] == [10.0, 2.0, 0.0, 50.0, 0.0, -2.0]
    win = src.window(32, 24, 16, 16, 114)
    assert win.shape == (16, 16, 3)
    assert (win[:6, :8] == [10, 20, 30]).all() and (win[6:] == 114).all() and (win[:, 8:] == 114).all()
    with pytest.raises(FileNotFoundError, match="missing.tif"):
        tr.open_source(tmp_path / "missing.tif")


@pytest.mark.parametrize("name,raster", [
    ("data/scene.TIF", True), ("m.Jp2", True), ("x.tiff", True), ("mosaic.vrt", True),
    ("a.tif.png", False), ("x.jpg", False), ("x.jpeg", False), ("noext", False), (".tif", False), ("a.", False),
])
def test_suffix_routing(monkeypatch, tmp_path, name, raster):
    monkeypatch.setattr(geo, "read_raster_georef", _fake_header(3))
    if raster:
        src = tr.open_source(name)
        assert isinstance(src, tr.RasterSource) and src.bands == (1, 2, 3) and src.stretch == "percentile"
    else:
        with pytest.raises(FileNotFoundError) as err:
            tr.open_source(str(tmp_path / name))
        assert str(err.value) == "cannot read image " + str(tmp_path / name)


def test_image_file_is_decoded_to_rgb(tmp_path):
    bgr = np.zeros((6, 8, 3), np.uint8)
    bgr[..., 0] = 255  # blue in OpenCV's order
    path = tmp_path / "blue.png"
    cv2.imwrite(str(path), bgr)
    src = tr.open_source(path, geo={"crs": "local"})
    assert isinstance(src, tr.ArraySource) and src.name == "blue.png" and src.geo == {"crs": "local"}
    assert (src.image == [0, 0, 255]).all()
    (tmp_path / "junk.png").write_bytes(b"not an image")
    with pytest.raises(OSError, match="cannot decode image .*junk.png: not an image file") as err:
        tr.open_source(tmp_path / "junk.png")
    assert not isinstance(err.value, FileNotFoundError)  # the file is there
    arr = np.zeros((2, 2, 3), np.uint8)
    src = tr.open_source(arr, geo={"a": 1})
    assert isinstance(src, tr.ArraySource) and src.geo == {"a": 1} and src.name == ""


def test_raster_reader_is_needed_only_by_rasters(monkeypatch):
    monkeypatch.setitem(sys.modules, "tavrel_morlan.data.geo", None)
    assert tr.ArraySource(np.zeros((2, 2, 3), np.uint8)).width == 2
    with pytest.raises(ImportError):
        tr.RasterSource("scene.tif")


def _import_with_blocked(*blocked):
    import subprocess

    code = ("import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked) +
            "import numpy as np\nfrom tavrel_morlan.infer import tilerun\n"
            "print(tilerun.ArraySource(np.zeros((2, 3, 3), np.uint8)).width)\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_loading_needs_tiling_but_not_the_reader_or_the_decoder():
    ok = _import_with_blocked("tavrel_morlan.data.geo", "cv2", "tavrel_morlan.infer.postprocess")
    assert ok.returncode == 0 and ok.stdout.strip() == "3", ok.stderr
    failed = _import_with_blocked("tavrel_morlan.data.tiling")
    assert failed.returncode != 0
    # the tiling import error itself (ModuleNotFoundError is an ImportError), not a bare "initialization failed"
    assert "ModuleNotFoundError: import of tavrel_morlan.data.tiling halted" in failed.stderr


@pytest.fixture
def unblocked_fifo():
    """Makes FIFOs that a writer opens and closes after a while, so that a reader wrongly blocked
    on one fails (and the test with it) instead of hanging the run."""
    import os
    import threading

    timers = []

    def make(path):
        os.mkfifo(path)
        timer = threading.Timer(30, lambda: os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK)))
        timer.daemon = True
        timer.start()
        timers.append(timer)

    yield make
    for timer in timers:
        timer.cancel()


@pytest.mark.parametrize("kind", ["fifo", "link to a fifo", "folder", "device"])
@pytest.mark.parametrize("name,what", [("x.tif", "raster"), ("x.vrt", "raster"), ("x.png", "image"), ("x", "image")])
def test_only_regular_files_are_opened(tmp_path, unblocked_fifo, kind, name, what):
    path = tmp_path / name
    if kind == "fifo":
        unblocked_fifo(path)
    elif kind == "link to a fifo":
        unblocked_fifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    elif kind == "folder":
        path.mkdir()
    else:
        path.symlink_to("/dev/null")
    expected = f"cannot read {what} {path}: not a regular file"
    calls = [lambda: tr.open_source(path), lambda: tr.open_source(str(path))]
    if what == "raster":
        calls += [lambda: tr.RasterSource(path), lambda: geo.read_raster_window(path, 0, 0, 4, 4)]
    for call in calls:
        with pytest.raises(OSError) as err:
            call()
        assert type(err.value) is OSError and str(err.value) == expected

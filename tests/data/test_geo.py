import numpy as np
import pytest

gdal = pytest.importorskip("osgeo.gdal")

from tavrel_morlan.data import geo  # noqa: E402

GT = (500000.0, 0.5, 0.0, 4200000.0, 0.0, -0.5)


def _write_tif(path, bands, georef=True, options=("TILED=YES", "COMPRESS=DEFLATE", "BLOCKXSIZE=32", "BLOCKYSIZE=32"),
               nodata=None):
    from osgeo import osr

    h, w = bands[0].shape
    dtype = {np.uint8: gdal.GDT_Byte, np.uint16: gdal.GDT_UInt16, np.float32: gdal.GDT_Float32}[bands[0].dtype.type]
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(bands), dtype, list(options))
    if georef:
        ds.SetGeoTransform(GT)
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(32633)
        ds.SetProjection(srs.ExportToWkt())
    for i, b in enumerate(bands, 1):
        ds.GetRasterBand(i).WriteArray(b)
        if nodata is not None:
            ds.GetRasterBand(i).SetNoDataValue(nodata)
    ds.FlushCache()
    ds = None
    return path


@pytest.fixture
def rgb_tif(tmp_path):
    rng = np.random.default_rng(0)
    bands = [rng.integers(0, 256, (70, 90), dtype=np.uint8) for _ in range(3)]
    return _write_tif(tmp_path / "scene.tif", bands), bands


def test_header_gives_georef_size_bands_and_type(rgb_tif):
    path, _ = rgb_tif
    georef, w, h, count, dtype = geo.read_raster_georef(path)
    assert (w, h, count, dtype) == (90, 70, 3, "Byte")
    j = georef.to_json()
    assert j["geotransform"] == list(GT) and "32633" in j["crs"]


def test_raster_without_georef_gives_none(tmp_path):
    path = _write_tif(tmp_path / "plain.tif", [np.zeros((8, 8), np.uint8)], georef=False)
    assert geo.read_raster_georef(path)[0] is None


def test_window_reads_exact_pixels_and_pads_at_the_border(rgb_tif):
    path, bands = rgb_tif
    out = geo.read_raster_window(path, 80, 60, 16, 16, bands=(3, 1, 2), stretch="none", pad_value=7)
    assert out.shape == (16, 16, 3) and out.dtype == np.uint8
    assert (out[:10, :10, 0] == bands[2][60:, 80:]).all()
    assert (out[:10, :10, 1] == bands[0][60:, 80:]).all()
    assert (out[10:] == 7).all() and (out[:, 10:] == 7).all()
    outside = geo.read_raster_window(path, -50, -50, 8, 8, stretch="none", pad_value=3)
    assert (outside == 3).all()


def test_single_band_fills_three_channels(tmp_path):
    band = np.arange(64, dtype=np.uint8).reshape(8, 8)
    path = _write_tif(tmp_path / "grey.tif", [band])
    out = geo.read_raster_window(path, 0, 0, 8, 8, bands=(1,), stretch="none")
    assert (out == band[:, :, None]).all()


def test_percentile_stretch_is_one_mapping_for_every_window(tmp_path, monkeypatch):
    # 16-bit ramp: each chip alone would stretch differently; the cached per-band range does not.
    monkeypatch.setattr(geo, "SAMPLE_GRID", 4)
    monkeypatch.setattr(geo, "SAMPLE_WIN", 8)
    ramp = (np.arange(200, dtype=np.uint16)[None, :] * 50).repeat(40, 0)
    path = _write_tif(tmp_path / "ramp.tif", [ramp, ramp, ramp])
    left = geo.read_raster_window(path, 0, 0, 100, 40)
    right = geo.read_raster_window(path, 90, 0, 110, 40)
    whole = geo.read_raster_window(path, 0, 0, 200, 40)
    assert (left == whole[:, :100]).all() and (right == whole[:, 90:]).all()
    assert whole[0, 0, 0] == 0 and whole[0, -1, 0] == 255  # 2nd and 98th percentiles span 0..255
    assert np.all(np.diff(whole[0, :, 0].astype(int)) >= 0)


@pytest.mark.parametrize("dtype,missing,nodata", [
    (np.uint8, 0, 0), (np.float32, -9999.0, -9999.0), (np.float32, np.nan, np.nan), (np.float32, np.nan, None),
])
@pytest.mark.parametrize("stretch", ["none", "percentile"])
def test_nodata_pixels_take_the_pad_value(tmp_path, dtype, missing, nodata, stretch):
    band = np.full((4, 4), 50, dtype)
    band[1, 1] = 100
    band[0, 0] = missing
    path = _write_tif(tmp_path / "nd.tif", [band], nodata=nodata)
    with np.errstate(invalid="raise"):  # no NaN is cast to 8 bits
        out = geo.read_raster_window(path, 0, 0, 4, 4, bands=(1,), stretch=stretch, pad_value=114)
    assert (out[0, 0] == 114).all()
    assert (out[1, 1] == (100 if stretch == "none" else 255)).all() and (out[2, 2] == (50 if stretch == "none" else 0)).all()


def test_vrt_and_jpeg2000_read_through_gdal(rgb_tif, tmp_path):
    path, bands = rgb_tif
    vrt = tmp_path / "mosaic.vrt"
    gdal.BuildVRT(str(vrt), [str(path)]).FlushCache()
    assert geo.read_raster_georef(vrt)[1:4] == (90, 70, 3)
    out = geo.read_raster_window(vrt, 85, 0, 10, 5, stretch="none", pad_value=1)
    assert (out[:, :5, 0] == bands[0][:5, 85:]).all() and (out[:, 5:] == 1).all()
    if gdal.GetDriverByName("JP2OpenJPEG") is None:
        pytest.skip("no JPEG 2000 driver")
    jp2 = tmp_path / "scene.jp2"
    gdal.GetDriverByName("JP2OpenJPEG").CreateCopy(str(jp2), gdal.Open(str(path)), options=["QUALITY=100", "REVERSIBLE=YES"])
    assert geo.read_raster_georef(jp2)[1:4] == (90, 70, 3)
    assert (geo.read_raster_window(jp2, 0, 0, 90, 70, stretch="none")[..., 1] == bands[1]).all()


def test_bad_files_and_arguments_name_the_problem(tmp_path, rgb_tif):
    mode = gdal.GetUseExceptions()
    with pytest.raises(FileNotFoundError, match="missing.tif"):
        geo.read_raster_georef(tmp_path / "missing.tif")
    corrupt = tmp_path / "corrupt.tif"
    corrupt.write_bytes(b"II*\x00garbage" * 10)
    with pytest.raises(OSError, match="corrupt.tif"):
        geo.read_raster_georef(corrupt)
    path, _ = rgb_tif
    with pytest.raises(ValueError, match="band 4 out of range 1..3"):
        geo.read_raster_window(path, 0, 0, 4, 4, bands=(1, 2, 4))
    with pytest.raises(ValueError, match="stretch must be one of"):
        geo.read_raster_window(path, 0, 0, 4, 4, stretch="gamma")
    assert gdal.GetUseExceptions() == mode  # the caller's GDAL error mode is left as it was


def test_block_cache_serves_the_same_pixels_within_its_budget(tmp_path, monkeypatch):
    from tavrel_morlan.data import raster_blocks

    monkeypatch.setattr(raster_blocks, "CAPACITY_BYTES", 20_000)
    raster_blocks.clear()
    rng = np.random.default_rng(5)
    bands = [rng.integers(0, 256, (100, 120), dtype=np.uint8) for _ in range(3)]
    path = _write_tif(tmp_path / "blocks.tif", bands)  # 32 x 32 tiles
    full = np.stack(bands, -1)
    for _ in range(60):
        x, y = (int(v) for v in rng.integers(-40, 130, 2))
        w, h = (int(v) for v in rng.integers(1, 70, 2))
        out = geo.read_raster_window(path, x, y, w, h, stretch="none", pad_value=0)
        ref = np.zeros((h, w, 3), np.uint8)
        ix0, iy0, ix1, iy1 = max(x, 0), max(y, 0), min(x + w, 120), min(y + h, 100)
        if ix0 < ix1 and iy0 < iy1:
            ref[iy0 - y : iy1 - y, ix0 - x : ix1 - x] = full[iy0:iy1, ix0:ix1]
        assert (out == ref).all()
        assert raster_blocks._bytes <= 20_000
    # A rewritten file is read anew, never served from blocks of its former content.
    _write_tif(path, [255 - b for b in bands])
    assert (geo.read_raster_window(path, 0, 0, 40, 40, stretch="none") == 255 - full[:40, :40]).all()


@pytest.mark.parametrize("user_setting", [None, "1"])
def test_blocks_decoded_on_several_threads_are_the_same_pixels(tmp_path, monkeypatch, user_setting):
    import torch

    from tavrel_morlan.data import raster_blocks

    raster_blocks.clear()
    rng = np.random.default_rng(9)
    bands = [rng.integers(0, 256, (200, 230), dtype=np.uint8) for _ in range(3)]
    path = _write_tif(tmp_path / "threads.tif", bands)
    full = np.stack(bands, -1)
    if user_setting is not None:
        monkeypatch.setenv("GDAL_NUM_THREADS", user_setting)
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        # Two decode threads, as torch has, unless the user chose GDAL's own setting.
        assert geo._decode_threads(gdal) == (None if user_setting else 2)
        # Overlapping windows: whole rectangles of blocks first, then columns of the uncached ones.
        for x, y in ((0, 0), (40, 0), (40, 50), (150, 120), (0, 100)):
            out = geo.read_raster_window(path, x, y, 80, 80, stretch="none")
            assert (out == full[y:y + 80, x:x + 80]).all()
    finally:
        torch.set_num_threads(before)
    assert gdal.GetThreadLocalConfigOption("GDAL_NUM_THREADS", None) is None


@pytest.fixture(scope="module")
def dark_strip_scene():
    """A 2000 x 2000 scene, larger than the stretch's sample, with a dark strip down its left side."""
    rng = np.random.default_rng(7)
    scene = rng.integers(100, 200, (2000, 2000), dtype=np.uint8)
    scene[:, :64] = rng.integers(10, 20, (2000, 64), dtype=np.uint8)
    return scene


@pytest.mark.parametrize("options", [
    (),  # GDAL's default: strips as wide as the raster
    ("COMPRESS=DEFLATE", "BLOCKYSIZE=1"),
    ("TILED=YES",),
    ("TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"),
    ("TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"),
])
def test_percentile_stretch_depends_on_the_pixels_not_the_block_layout(tmp_path, dark_strip_scene, options):
    reference = _write_tif(tmp_path / "ref.tif", [dark_strip_scene], options=("TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32"))
    copy = _write_tif(tmp_path / "copy.tif", [dark_strip_scene], options=options)
    for x0, y0 in ((936, 936), (0, 0), (1900, 1000)):
        chip = geo.read_raster_window(copy, x0, y0, 128, 128, bands=(1,))
        assert (chip == geo.read_raster_window(reference, x0, y0, 128, 128, bands=(1,))).all()
    centre = geo.read_raster_window(copy, 936, 936, 128, 128, bands=(1,))
    assert (centre == 255).mean() < 0.05 and (centre == 0).mean() < 0.05  # stretched by the whole scene

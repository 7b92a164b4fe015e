"""Bad values reach callers as the host's own errors, never as C++ internals.

Every public function is called with a table of hostile values in one of its arguments: huge and
negative counts, lone surrogates, object arrays, NaN, None, bytes. Whatever it does (a result or
an exception), no message may name a C++ type or the allocator, and no call may take the process
down. Address space is bounded during the sweep, so a count that would allocate tens of GiB
fails at once on any machine instead of being attempted.
"""

import re
import resource

import numpy as np
import pytest
import torch

from tavrel_morlan import geometry as g
from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
from tavrel_morlan.evaluation import polyeval as pe
from tavrel_morlan.evaluation import rastereval as rv
from tavrel_morlan.infer import stitch as st
from tavrel_morlan.infer import tilerun as tr
from tavrel_morlan.infer.writers.polyjson import write_polyjson
from tavrel_morlan.labelspace import LabelSpace
from tavrel_morlan.losses.heatmap import heatmap_loss
from tavrel_morlan.models.denoising import DNQueryGenerator, build_dn_attn_mask

CPP_TEXT = re.compile(r"std::|c10::|__cxx11|basic_string|pybind11|Unable to cast|max_size\(\)|bad_alloc|"
                      r"vector::|at::Tensor|_M_[a-z]")

# Named, so that every test worker collects the same test ids (a repr would show addresses).
BAD_VALUES = {"2**31": 2**31, "2**63-1": 2**63 - 1, "2**64": 2**64, "-2**64": -(2**64), "10**30": 10**30,
              "lone surrogate": "\ud800", "object array": np.array([object()], dtype=object),
              "nan": float("nan"), "inf": float("inf"), "None": None, "bytes": b"\xff",
              "nested object": [[object()]]}

L = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 5.0]])
LS = LabelSpace([{"id": 1, "name": "fence", "n_points": 2}, {"id": 2, "name": "river", "n_points": 4}])


def _doc():
    doc = MorlanDoc(images=[MorlanImage(id=1, file_name="a.png", width=64, height=64)],
                    annotations=[MorlanAnnotation(id=1, image_id=1, category_id=1, points=L)],
                    categories=LS.classes)
    return doc


def _evaluator_run(**kw):
    ev = pe.PolyevalEvaluator(LS, **kw)
    ev.add_image(0, [pe.PredLine(L, 1, 0.9)], [pe.GTLine(L, 1)])
    return ev.summarize()


def _tiled(chip):
    return tr.predict_tiled(tr.ArraySource(np.zeros((64, 64, 3), np.uint8)), lambda x: {}, LS, chip, 8,
                            {"score_thresh": 0.5, "max_det": 10}, torch.device("cpu"))


CALLS = {
    "geometry.resample_dense": lambda v: g.resample_dense(L, v),
    "geometry.frechet_dir_invariant": lambda v: g.frechet_dir_invariant(L, L, v),
    "geometry.coverage": lambda v: g.coverage(L, L, v),
    "geometry.simplify": lambda v: g.simplify(L, v),
    "geometry.point_at_arclength": lambda v: g.point_at_arclength(L, v),
    "geometry.as_points": lambda v: g.as_points(v),
    "geometry.transform_points": lambda v: g.transform_points(L, v),
    "polyeval.dense_stack": lambda v: pe.dense_stack([L, L], v),
    "polyeval.chamfer_matrix": lambda v: pe.chamfer_matrix(v, np.zeros((1, 4, 2))),
    "polyeval.pr_curve": lambda v: pe.pr_curve([0.5], [v], 1),
    "polyeval.as_pred": lambda v: pe.as_pred(pe.PredLine(v, 1, 0.5)),
    "polyeval.n_samples": lambda v: _evaluator_run(n_samples=v),
    "polyeval.frechet_samples": lambda v: _evaluator_run(frechet_samples=v),
    "rastereval.rasterize_lines_mask": lambda v: rv.rasterize_lines_mask([L], (64, 64), v),
    "rastereval.dilate_mask": lambda v: rv.dilate_mask(np.zeros((8, 8), np.uint8), v),
    "rastereval.pixel_prf": lambda v: rv.pixel_prf([pe.PredLine(L, 1, 0.9)], [pe.GTLine(L, 1)], (64, 64), tol_px=v),
    "stitch.nearest_on_polyline": lambda v: st._nearest_on_polyline((1.0, 1.0), L, v),
    "stitch.cut_flags": lambda v: st.cut_flags(L, 0, 0, 64, 64, 128, 128, v),
    "stitch.from_cfg": lambda v: st.stitch([st.Fragment(L, 1, 0.9, 0, (True, False))],
                                           st.StitchParams.from_cfg({"join_dist": v})),
    "stitch.fragment_points": lambda v: st.stitch([st.Fragment(v, 1, 0.9, 0, (True, False))]),
    "tilerun.open_source": lambda v: tr.open_source(v),
    "tilerun.chip": lambda v: _tiled(v),
    "morlan_lines.save_indent": lambda v: _doc().save("/nonexistent-dir/x.json", indent=v),
    "morlan_lines.image_width": lambda v: MorlanDoc(images=[MorlanImage(id=1, file_name="a.png", width=v,
                                                                        height=4)]).validate(),
    "polyjson.image_root": lambda v: write_polyjson(_doc(), "/nonexistent-dir", image_root=v),
    "denoising.max_instances": lambda v: DNQueryGenerator(2, 4, 8, max_instances=v),
    "denoising.attn_mask": lambda v: build_dn_attn_mask(v, 4, 2, 2),
    "heatmap.eps": lambda v: heatmap_loss(torch.zeros(1, 2, 4, 4), torch.zeros(1, 2, 4, 4), v),
}


@pytest.fixture(scope="module")
def bounded_address_space():
    """Caps this process's address space a few GiB above what it uses now, for the sweep only."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    cap = in_use + (4 << 30)
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.mark.parametrize("value", BAD_VALUES.values(), ids=BAD_VALUES.keys())
@pytest.mark.parametrize("name", sorted(CALLS))
def test_bad_values_get_host_errors_without_cpp_text(bounded_address_space, name, value):
    try:
        CALLS[name](value)
    except (SystemError, RuntimeError) as e:
        assert type(e) is not SystemError and not CPP_TEXT.search(str(e)), f"{name}: {type(e).__name__}: {e}"
    except Exception as e:  # noqa: BLE001 - any host error is fine, as long as it reads as one
        assert not CPP_TEXT.search(str(e)), f"{name}: {type(e).__name__}: {e}"


@pytest.mark.parametrize("name, value, expected", [
    ("geometry.resample_dense", 2**31, r"^Unable to allocate 32\.0 GiB for n=2147483648$"),
    ("geometry.resample_dense", 2**63 - 1, r"^Unable to allocate 128\. EiB for n=9223372036854775807$"),
    ("geometry.frechet_dir_invariant", 2**64, r"for n_samples=18446744073709551616$"),
    ("polyeval.dense_stack", 2**31, r"for n_samples=2147483648$"),
    ("polyeval.frechet_samples", 2**40, r"for frechet_samples=1099511627776$"),
    ("stitch.nearest_on_polyline", 10**30, r"for n=1000000000000000000000000000000$"),
])
def test_counts_that_cannot_be_allocated_name_the_argument(bounded_address_space, name, value, expected):
    with pytest.raises(MemoryError, match=expected):
        CALLS[name](value)


# Models and inference

from tavrel_morlan.config import DEFAULTS  # noqa: E402
from tavrel_morlan.losses.criterion import MorlanCriterion  # noqa: E402
from tavrel_morlan.models.morlan_model import MorlanModel  # noqa: E402

CPU = torch.device("cpu")
EVAL = {"score_thresh": 0.5, "max_det": 10}


class _Handing(tr.ImageSource):
    """A 64 x 64 source whose windows (and so its full image) are `pixels`."""

    def __init__(self, pixels):
        super().__init__(64, 64)
        self.pixels = pixels

    def window(self, *args):
        return self.pixels


def _no_model(x):
    raise AssertionError("the model ran on pixels that should have been refused")


def _whole(source, size_hw=(32, 32), device=CPU):
    return tr.predict_whole(source, _no_model, LS, size_hw, EVAL, device)


def _tiles(source, device=CPU, model=_no_model, **kw):
    return tr.predict_tiled(source, model, LS, 64, 8, EVAL, device, **kw)


def _training_step_without_n_points():
    cfg = {k: v for k, v in DEFAULTS["model"].items() if k not in ("name", "heatmap_sigma")}
    torch.manual_seed(0)
    model = MorlanModel(LS, cfg).train()
    targets = {"labels": torch.ones(2, 2, dtype=torch.long), "points": torch.rand(2, 2, 4, 2),
               "valid": torch.ones(2, 2, 4, dtype=torch.bool), "inst_mask": torch.ones(2, 2, dtype=torch.bool)}
    return model(torch.rand(2, 3, 64, 64), targets)


def _file(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# name: (call of tmp_path, error type, message pattern); the type must be exactly this one.
MODEL_MESSAGES = {
    "predict_whole int64 image": (lambda p: _whole(_Handing(np.zeros((64, 64, 3), np.int64))), ValueError,
                                  r"^source\.full\(\) must return \(H, W, 3\) uint8 pixels, got a \(64, 64, 3\) "
                                  r"int64 array$"),
    "predict_whole list image": (lambda p: _whole(_Handing(np.zeros((64, 64, 3), np.uint8).tolist())), TypeError,
                                 r"^source\.full\(\) must return a NumPy array of \(H, W, 3\) uint8 pixels, got list$"),
    "predict_whole huge size": (lambda p: _whole(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), (2**31, 2**31)),
                                ValueError, r"^letterbox size must be at most 2147483647 pixels a side"),
    "predict_whole device None": (lambda p: _whole(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), device=None),
                                  TypeError, r"^device must be a torch\.device .*, got NoneType$"),
    "predict_whole path": (lambda p: _whole("scene.tif"), TypeError,
                           r"^source must be an ImageSource \(open_source makes one .*\), got str$"),
    "predict_tiled (h, w) window": (lambda p: _tiles(_Handing(np.zeros((64, 64), np.uint8))), ValueError,
                                    r"^source\.window\(0, 0, 64, 64, 114\) must return \(64, 64, 3\) uint8 pixels, "
                                    r"got a \(64, 64\) uint8 array$"),
    "predict_tiled None window": (lambda p: _tiles(_Handing(None)), TypeError,
                                  r"must return a NumPy array of \(64, 64, 3\) uint8 pixels, got NoneType$"),
    "predict_tiled list window": (lambda p: _tiles(_Handing([[0, 0, 0]])), TypeError,
                                  r"must return a NumPy array of \(64, 64, 3\) uint8 pixels, got list$"),
    "predict_tiled one channel": (lambda p: _tiles(tr.ArraySource(np.zeros((64, 64, 1), np.uint8))), ValueError,
                                  r"must return \(64, 64, 3\) uint8 pixels, got a \(64, 64, 1\) uint8 array$"),
    "predict_tiled device None": (lambda p: _tiles(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), device=None),
                                  TypeError, r"^device must be a torch\.device .*, got NoneType$"),
    "predict_tiled path": (lambda p: _tiles("scene.tif"), TypeError, r"^source must be an ImageSource .*, got str$"),
    "predict_tiled batch_size -1": (lambda p: _tiles(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), batch_size=-1),
                                    ValueError, r"^batch_size must be a positive number of chips, got -1$"),
    "ArraySource 4-D": (lambda p: tr.ArraySource(np.zeros((2, 8, 8, 3), np.uint8)), ValueError,
                        r"^image_rgb must be an \(H, W\) grey or \(H, W, C\) image, got an array of shape "
                        r"\(2, 8, 8, 3\)$"),
    "open_source text file": (lambda p: tr.open_source(_file(p, "notes.txt", b"notes")), OSError,
                              r"^cannot decode image .*notes\.txt: not an image file, or a broken one$"),
    "open_source broken png": (lambda p: tr.open_source(_file(p, "b.png", b"\x89PNG\r\n\x1a\nbroken")), OSError,
                               r"^cannot decode image .*b\.png: not an image file"),
    "open_source NUL": (lambda p: tr.open_source("scene\0.png"), ValueError, r"^embedded null byte$"),
    "open_source NUL raster": (lambda p: tr.open_source("scene\0.tif"), ValueError, r"^embedded null byte$"),
    "attn mask 2**31": (lambda p: build_dn_attn_mask(2**31, 4, 2, 2), MemoryError,
                        r"^Unable to allocate 4\.00 EiB for a \(Q, Q\) mask of Q = n_match \+ n_dn = 2147483652 "
                        r"queries$"),
    "DNQueryGenerator 2**31": (lambda p: DNQueryGenerator(2**31, 4, 32), MemoryError,
                               r"^Unable to allocate 256\. GiB for the label embedding of num_classes=2147483648, "
                               r"d_model=32$"),
    "_run huge batch": (lambda p: tr._run(lambda x: torch.empty(x.shape[0], 2**40), torch.zeros(4, 3, 2, 2), CPU,
                                          "bf16"), MemoryError,
                        r"^Unable to allocate 16\.0 TiB while the model ran on a batch of shape \(4, 3, 2, 2\)$"),
    "targets without n_points": (lambda p: _training_step_without_n_points(), KeyError,
                                 r"targets lack 'n_points', \(B, G\) vertex counts"),
    "criterion 10**7 layers": (lambda p: MorlanCriterion(LS, None, 10**7), MemoryError,
                               r"^Unable to allocate 5\.59 GiB for num_decoder_layers=10000000$"),
    "criterion 2**31 layers": (lambda p: MorlanCriterion(LS, None, 2**31), MemoryError,
                               r"for num_decoder_layers=2147483648$"),
    "criterion -1 layers": (lambda p: MorlanCriterion(LS, None, -1), ValueError,
                            r"^num_decoder_layers must be at least 1, got -1$"),
}


@pytest.mark.parametrize("name", sorted(MODEL_MESSAGES))
def test_models_and_inference_name_what_they_expect(bounded_address_space, tmp_path, name):
    call, error, pattern = MODEL_MESSAGES[name]
    with pytest.raises(error) as caught:
        call(tmp_path)
    assert type(caught.value) is error, f"{name}: {type(caught.value).__name__}: {caught.value}"
    text = caught.value.args[0] if error is KeyError else str(caught.value)
    assert re.search(pattern, text) and not CPP_TEXT.search(text), f"{name}: {text}"


# Hostile values in the counts and sizes that the predictions and the criterion take.
MODEL_CALLS = {
    "tilerun.batch_size": lambda v: _tiles(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), model=lambda x: {},
                                           batch_size=v),
    "tilerun.size_hw": lambda v: _whole(tr.ArraySource(np.zeros((8, 8, 3), np.uint8)), (v, v)),
    "criterion.num_decoder_layers": lambda v: MorlanCriterion(LS, None, v),
}


@pytest.mark.parametrize("value", BAD_VALUES.values(), ids=BAD_VALUES.keys())
@pytest.mark.parametrize("name", sorted(MODEL_CALLS))
def test_model_counts_get_host_errors_without_cpp_text(bounded_address_space, name, value):
    try:
        MODEL_CALLS[name](value)
    except AssertionError:
        raise
    except Exception as e:  # noqa: BLE001 - any host error is fine, as long as it reads as one
        assert type(e) not in (SystemError, RuntimeError) and not CPP_TEXT.search(str(e)), \
            f"{name}: {type(e).__name__}: {e}"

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


# Documents and records

import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402

from tavrel_morlan.losses import criterion as crit  # noqa: E402

# What a hostile mapping's items() yields, written as the source of its value.
HOSTILE_ITEMS = {"a 1-tuple": "[('extra',)]", "a 3-tuple": "[('extra', 1, 2)]", "an int": "[5]",
                 "a list pair": "[['extra', 0.5]]"}
# Reading a record or a loss section unpacks items as `for k, v in d.items()` would; the JSON
# writer takes only 2-tuples, as the host's encoder does.
UNPACKED = {"a 1-tuple": "ValueError: not enough values to unpack (expected 2, got 1)",
            "a 3-tuple": "ValueError: too many values to unpack (expected 2)",
            "an int": "TypeError: cannot unpack non-iterable int object", "a list pair": "ok"}
ENCODED = dict.fromkeys(HOSTILE_ITEMS, "ValueError: items must return 2-tuples")

# Run apart, since these entry points once took the process down.
HOSTILE_SCRIPT = textwrap.dedent("""
    import collections.abc, json, sys, tempfile
    from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage
    from tavrel_morlan.infer.writers.polyjson import write_polyjson

    def outcome(call):
        try:
            call()
            return "ok"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    out, tmp = {}, tempfile.mkdtemp()
    for case, items in json.loads(sys.argv[1]).items():
        class Rec(collections.abc.Mapping):
            d = {"id": 1, "file_name": "a.png", "width": 4, "height": 4}
            __getitem__ = lambda s, k: s.d[k]
            __iter__ = lambda s: iter(s.d)
            __len__ = lambda s: 4
            items = lambda s, items=items: eval(items)
        class D(dict):
            items = lambda s, items=items: eval(items)
        doc = MorlanDoc([{"id": 1, "name": "fence"}], [MorlanImage(1, "a.png", 8, 8)],
                        [MorlanAnnotation(1, 1, 1, [[0, 0], [1, 1]])])
        out["MorlanImage.from_dict", case] = outcome(lambda: MorlanImage.from_dict(Rec()))
        out["MorlanDoc.save", case] = outcome(lambda: MorlanDoc.new([], extra=D(a=1)).save(tmp + "/d.json"))
        out["write_polyjson", case] = outcome(lambda: write_polyjson(doc, tmp, version=D(a=1)))
    print(json.dumps([[k[0], k[1], v] for k, v in out.items()]))
""")


@pytest.fixture(scope="module")
def hostile_outcomes():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", HOSTILE_SCRIPT, json.dumps(HOSTILE_ITEMS)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr[-2000:]}"
    return {(entry, case): text for entry, case, text in json.loads(run.stdout)}


@pytest.mark.parametrize("case", HOSTILE_ITEMS)
@pytest.mark.parametrize("entry, expected", [("MorlanImage.from_dict", UNPACKED), ("MorlanDoc.save", ENCODED),
                                             ("write_polyjson", ENCODED)], ids=["from_dict", "save", "write_polyjson"])
def test_mappings_whose_items_are_not_pairs_get_host_errors(hostile_outcomes, entry, expected, case):
    assert hostile_outcomes[entry, case] == expected[case]


@pytest.mark.parametrize("case", HOSTILE_ITEMS)
@pytest.mark.parametrize("entry", ["resolve_loss_cfg", "MorlanCriterion"])
def test_loss_sections_whose_items_are_not_pairs_get_host_errors(entry, case):
    class Section(dict):
        def items(self):
            return eval(HOSTILE_ITEMS[case])

    call = {"resolve_loss_cfg": lambda: crit.resolve_loss_cfg(Section(x=1)),
            "MorlanCriterion": lambda: crit.MorlanCriterion(LS, Section(x=1), 2)}[entry]
    if UNPACKED[case] == "ok":
        call()
        return
    error, text = UNPACKED[case].split(": ", 1)
    with pytest.raises({"ValueError": ValueError, "TypeError": TypeError}[error], match=f"^{re.escape(text)}$"):
        call()


# Each given an open descriptor of a document file, and the type named in the error.
LOAD_NON_PATHS = {"the descriptor": (lambda fd: fd, "int"), "None": (lambda fd: None, "NoneType"),
                  "a float": (lambda fd: 2.5, "float"), "a list": (lambda fd: ["doc.json"], "list"),
                  "a file object": (lambda fd: open(fd, closefd=False), "TextIOWrapper")}


@pytest.mark.parametrize("make, type_name", LOAD_NON_PATHS.values(), ids=LOAD_NON_PATHS.keys())
def test_load_takes_paths_only(tmp_path, make, type_name):
    path = tmp_path / "doc.json"
    MorlanDoc.new([]).save(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(TypeError, match=rf"^expected str, bytes or os.PathLike object, not {type_name}$"):
            MorlanDoc.load(make(fd))
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # neither read nor closed
    finally:
        os.close(fd)


LOAD_NOT_DOCUMENTS = {
    "[]": "its top-level value is an array, not an object",
    "5": "its top-level value is a number, not an object",
    "null": "its top-level value is null, not an object",
    '"doc"': "its top-level value is a string, not an object",
    '{"info": 5}': 'its "info" is a number, not an object',
    '{"info": ["morlan-lines"]}': 'its "info" is an array, not an object',
    '{"categories": {"id": 1}}': 'its "categories" is an object, not an array',
    '{"images": 5}': 'its "images" is a number, not an array',
    '{"annotations": "none"}': 'its "annotations" is a string, not an array',
}


@pytest.mark.parametrize("content, reason", LOAD_NOT_DOCUMENTS.items(), ids=LOAD_NOT_DOCUMENTS.keys())
def test_load_of_a_file_that_is_not_a_document(tmp_path, content, reason):
    path = tmp_path / "doc.json"
    path.write_text(content)
    with pytest.raises(ValueError) as err:
        MorlanDoc.load(path)
    assert str(err.value) == f"{path} is not a MorlanLines document: {reason}"


ANN = {"id": 1, "image_id": 1, "category_id": 1, "points": [[0, 0], [1, 1]]}
LOAD_BAD_RECORDS = {
    "an image without file_name": ({"images": [{"id": 1}]}, KeyError, "images[0]"),
    "the third annotation's id": ({"annotations": [ANN, ANN, dict(ANN, id="x")]}, ValueError, "annotations[2]"),
    "an annotation that is a list": ({"annotations": [ANN, [1, 2]]}, TypeError, "annotations[1]"),
    "odd points": ({"annotations": [dict(ANN, points=[1, 2, 3])]}, ValueError, "annotations[0]"),
}


@pytest.mark.parametrize("content, error, where", LOAD_BAD_RECORDS.values(), ids=LOAD_BAD_RECORDS.keys())
def test_load_errors_of_bad_records_name_the_file_and_position(tmp_path, content, error, where):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(content))
    with pytest.raises(error) as err:
        MorlanDoc.load(path)
    assert err.value.__notes__ == [f"while reading {where} of {path}"]


# Each call walks 10**7 annotations, handed over as one iterator so that what it has not yet
# read can be counted after it stopped; an alarm 50 ms in raises KeyboardInterrupt from its
# handler, as SIGINT's does.
INTERRUPT_SCRIPT = textwrap.dedent("""
    import json, os, signal, sys, tempfile
    from tavrel_morlan.data.morlan_lines import MorlanAnnotation, MorlanDoc, MorlanImage

    cats = [{"id": 1, "name": "fence"}]
    ann = MorlanAnnotation(1, 1, 1, [[0, 0], [1, 1]])
    tmp = tempfile.mkdtemp()
    calls = {
        "save": lambda doc: doc.save(os.path.join(tmp, "doc.json")),
        "to_dict": lambda doc: doc.to_dict(),
        "validate": lambda doc: doc.validate(),
        "per_class_counts": lambda doc: doc.per_class_counts(),
        "merge": lambda doc: receiver.merge(doc),
    }
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    out = {}
    for name in sys.argv[1:]:
        receiver = MorlanDoc(cats, [MorlanImage(1, "r.png", 8, 8)], [ann])
        left = iter([ann] * 10**7)
        doc = MorlanDoc(cats, [MorlanImage(1, "a.png", 8, 8)], left)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            calls[name](doc)
            stopped = False
        except KeyboardInterrupt:
            stopped = True
        out[name] = {"stopped": stopped, "stopped early": left.__length_hint__() > 0,
                     "files left": os.listdir(tmp), "receiver": len(receiver.annotations)}
    print(json.dumps(out))
""")
INTERRUPTED_CALLS = ["save", "to_dict", "validate", "per_class_counts", "merge"]


@pytest.mark.parametrize("name", INTERRUPTED_CALLS)
def test_long_document_walks_stop_at_a_keyboard_interrupt(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, name], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr[-2000:]}"
    assert json.loads(run.stdout)[name] == {"stopped": True, "stopped early": True, "files left": [], "receiver": 1}


# Evaluation
# Every entry point of both evaluations, hostile values in one argument at a time: besides the
# C++ text above, neither OpenCV's errors nor its text may reach the caller.
OPENCV_TEXT = re.compile(r"OpenCV|cv::|\.cpp:\d+|\.hpp:\d+|Assertion failed")


def _pixel_add(**kw):
    acc = rv.PixelPRF()
    acc.add(kw.get("preds", [pe.PredLine(L, 1, 0.9)]), kw.get("gts", [pe.GTLine(L, 1)]), kw.get("size", (64, 64)))
    return acc.summarize()


EVALUATION_CALLS = {
    "dilate_mask.mask": lambda v: rv.dilate_mask(v, 2),
    "dilate_mask.float_radius": lambda v: rv.dilate_mask(np.zeros((8, 8, 3), np.float32), v),
    "rasterize_lines_mask.lines": lambda v: rv.rasterize_lines_mask(v, (64, 64)),
    "rasterize_lines_mask.line": lambda v: rv.rasterize_lines_mask([v], (64, 64)),
    "rasterize_lines_mask.size": lambda v: rv.rasterize_lines_mask([L], v),
    "rasterize_lines_mask.width": lambda v: rv.rasterize_lines_mask([L], (v, 64)),
    "PixelPRF.downsample": lambda v: rv.PixelPRF(downsample=v).add([pe.PredLine(L, 1, 0.9)], [], (64, 64)),
    "PixelPRF.score_thresh": lambda v: rv.PixelPRF(score_thresh=v),
    "PixelPRF.class_names": lambda v: rv.PixelPRF(class_names={1: v}).summarize(),
    "PixelPRF.add.preds": lambda v: _pixel_add(preds=v),
    "PixelPRF.add.points": lambda v: _pixel_add(preds=[pe.PredLine(v, 1, 0.9)]),
    "PixelPRF.add.category": lambda v: _pixel_add(gts=[pe.GTLine(L, v)]),
    "PixelPRF.add.score": lambda v: _pixel_add(preds=[pe.PredLine(L, 1, v)]),
    "PixelPRF.add.width": lambda v: _pixel_add(size=(v, 64)),
    "PixelPRF._accumulate.bucket": lambda v: rv.PixelPRF()._accumulate(v, [L], [L], [], (64, 64)),
    "rastereval._ratio": lambda v: rv._ratio(3, v),
    "rastereval._f1": lambda v: rv._f1(v, 0.5),
    "PolyevalEvaluator.threshold": lambda v: _evaluator_run(thresholds=(v, 5.0)),
    "PolyevalEvaluator.thresholds": lambda v: _evaluator_run(thresholds=v),
    "PolyevalEvaluator.score_thresh": lambda v: _evaluator_run(score_thresh=v),
    "PolyevalEvaluator.px_to_unit": lambda v: pe.PolyevalEvaluator(LS).add_image(0, [], [], v),
    "PolyevalEvaluator.stats": lambda v: pe.PolyevalEvaluator(LS).stats(1, v),
    "polyeval.interpolated_ap": lambda v: pe.interpolated_ap(v, [0.5]),
    "polyeval._nanmean": lambda v: pe._nanmean(v),
}


@pytest.mark.parametrize("value", BAD_VALUES.values(), ids=BAD_VALUES.keys())
@pytest.mark.parametrize("name", sorted(EVALUATION_CALLS))
def test_evaluation_errors_read_as_the_hosts_own(bounded_address_space, name, value):
    try:
        EVALUATION_CALLS[name](value)
    except Exception as e:  # noqa: BLE001 - any host error is fine, as long as it reads as one
        text = f"{name}: {type(e).__module__}.{type(e).__name__}: {e}"
        assert type(e).__module__ == "builtins" and type(e) not in (SystemError, RuntimeError), text
        assert not CPP_TEXT.search(str(e)) and not OPENCV_TEXT.search(str(e)), text


EVALUATION_MESSAGES = {
    "mask None": (lambda: rv.dilate_mask(None, 2), TypeError, "mask must be a numpy.ndarray, not NoneType"),
    "mask 2**63": (lambda: rv.dilate_mask(2**63, 2), TypeError, "mask must be a numpy.ndarray, not int"),
    "mask of bools": (lambda: rv.dilate_mask(np.zeros((4, 4), bool), 2), TypeError,
                      "mask must hold uint8, uint16, int16, float32 or float64 values, not bool"),
    "mask empty": (lambda: rv.dilate_mask(np.zeros((0, 4), np.uint8), 2), ValueError,
                   "mask must not be empty, got shape (0, 4)"),
    "canvas 2**63 wide": (lambda: rv.rasterize_lines_mask([L], (2**63, 4)), ValueError,
                          "canvas of 9223372036854775808 x 4 pixels is too large"),
    "repeated thresholds": (lambda: pe.PolyevalEvaluator(LS, thresholds=(5.0, 5.0)), ValueError,
                            "thresholds must be distinct, got 5.0 more than once"),
    "NaN score_thresh, Chamfer AP": (lambda: pe.PolyevalEvaluator(LS, score_thresh=float("nan")), ValueError,
                                     "score_thresh must be a number, got nan"),
    "NaN score_thresh, pixels": (lambda: rv.pixel_prf([], [], (4, 4), score_thresh=float("nan")), ValueError,
                                 "score_thresh must be a number, got nan"),
}


@pytest.mark.parametrize("name", EVALUATION_MESSAGES)
def test_evaluation_errors_name_the_argument(name):
    call, error, message = EVALUATION_MESSAGES[name]
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error and str(e.value) == message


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

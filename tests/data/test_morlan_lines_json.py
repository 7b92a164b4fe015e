"""The file text of a saved document is byte for byte what the host's json.dumps writes, and
coordinates are rounded exactly as the host's round() rounds them."""

import json
import math
import os
import random
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tavrel_morlan.data import morlan_lines as ml

TRICKY = [
    1e-05, 0.0001, 1e16, 1e15, 1234567890123456.0, 640.0, -0.0, 0.0, 0.1, 1 / 3, 5e-324,
    1.7976931348623157e308, 2.675, 1e22, 1e-7, 123456789.125, float("nan"), float("inf"), -float("inf"),
    "", "plain", "caf\u00e9", "\u65e5\u672c", "\U0001f600", "\x7f", "\x00\x1f\b\f\n\r\t", 'q"uo\\te',
    "\ud800", "lone \udfff tail", "/slash", 0, -1, 2**63, -(2**63) - 1, 10**40, True, False, None,
    [], {}, [[]], {"a": {}}, [{}, [], [[], {}]], (1, 2.5), {"z": 1, "a": [1, {"b": None}]},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key", float("nan"): "nan key"},
    np.float64(0.3),
]


def saved_text(tmp_path, info, indent):
    doc = ml.MorlanDoc(categories=[{"id": 1, "name": "a"}], info=info)
    path = tmp_path / "doc.json"
    doc.save(path, indent=indent)
    return path.read_bytes(), doc


@pytest.mark.parametrize("indent", [None, 0, 2, 4, "\t"])
def test_saved_bytes_equal_host_dumps(tmp_path, indent):
    info = {f"k{i}": v for i, v in enumerate(TRICKY)}
    info["all"] = list(TRICKY)
    data, doc = saved_text(tmp_path, info, indent)
    assert data == json.dumps(doc.to_dict(), indent=indent).encode("ascii")


def test_random_floats_match_repr(tmp_path):
    rng = random.Random(7)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(20000)]
    values += [rng.uniform(-1e4, 1e4) for _ in range(5000)]
    values += [rng.randint(-10**6, 10**6) / 1000 for _ in range(5000)]
    data, doc = saved_text(tmp_path, {"v": values}, None)
    assert data == json.dumps(doc.to_dict()).encode("ascii")


def awkward_floats(rng, n):
    """Values whose rounded forms sit on every side of the short-decimal route: all magnitudes,
    near 1e-4 (below it the host writes an exponent), near 2**51 / 10**k, signed zeros, ties."""
    out = [0.0, -0.0, 1e-4, 9.9996e-5, 0.00015, -0.0004, 0.0005, 2.675, 12.5, 2**51 / 1e3, 2**51 / 1e3 + 1,
           2**53 / 1e3, 1e15, 1e16, 1e17, 1e300, float("nan"), float("inf"), -float("inf"), 5e-324]
    while len(out) < n:
        out.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-9, 18))
        out.append(rng.randint(-10**9, 10**9) / 10 ** rng.randint(0, 9))
    return out


def test_rounded_vertices_and_scores_are_written_as_the_host_writes_them(tmp_path):
    rng = random.Random(3)
    values = awkward_floats(rng, 20000)
    anns = [ml.MorlanAnnotation(j, 0, 1, [[values[j], values[-j - 1]], [values[j // 2], 0.0]], score=values[j])
            for j in range(len(values))]
    doc = ml.MorlanDoc([{"id": 1, "name": "a"}], annotations=anns)
    for indent in (None, 2):
        doc.save(tmp_path / "doc.json", indent=indent)
        assert (tmp_path / "doc.json").read_bytes() == json.dumps(doc.to_dict(), indent=indent).encode("ascii")


@pytest.mark.parametrize("value, error, text", [
    ({"a": np.zeros(2)}, TypeError, "Object of type ndarray is not JSON serializable"),
    ({"a": {(1, 2): 3}}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ({"a": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
])
def test_unencodable_values_raise_host_errors(tmp_path, value, error, text):
    doc = ml.MorlanDoc(categories=[], info=value)
    with pytest.raises(error, match=text):
        doc.save(tmp_path / "doc.json")
    with pytest.raises(error, match=text):
        json.dumps(doc.to_dict())


def test_cyclic_and_deep_info_raise_instead_of_crashing(tmp_path):
    cyclic = {"a": []}
    cyclic["a"].append(cyclic)
    with pytest.raises(ValueError, match="Circular reference detected"):
        ml.MorlanDoc(categories=[], info=cyclic).save(tmp_path / "c.json")
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        ml.MorlanDoc(categories=[], info={"d": deep}).save(tmp_path / "d.json")
    assert not list(tmp_path.iterdir())


def nested(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def back_to(depth, levels_up):
    """A list nested `depth` deep whose innermost list holds the one `levels_up` above it."""
    chain = [[]]
    for _ in range(depth):
        chain.append([])
        chain[-2].append(chain[-1])
    chain[-1].append(chain[-1 - levels_up])
    return chain[0]


SHARED = nested(5, [])
# The same list met again below itself is a cycle at any depth, and met again beside itself
# (after its own level was left) is not, however deep both sit.
@pytest.mark.parametrize("value, cyclic", [
    (back_to(3, 0), True), (back_to(40, 0), True), (back_to(40, 40), True), (back_to(40, 10), True),
    (back_to(31, 31), True), (back_to(32, 1), True), (back_to(33, 33), True),
    (nested(40, [nested(40, [])] * 2), False), ([nested(40, [])] * 3, False),
    (nested(31, {"a": SHARED, "b": SHARED}), False),
], ids=["self, shallow", "self, deep", "deep to root", "deep to deep", "depth 31", "depth 32", "depth 33",
        "siblings below 40 levels", "a deep value thrice", "a dict across the shallow boundary"])
def test_cycles_are_found_at_every_depth(tmp_path, value, cyclic):
    doc = ml.MorlanDoc(categories=[], info={"v": value})
    if cyclic:
        with pytest.raises(ValueError, match="^Circular reference detected$"):
            doc.save(tmp_path / "c.json")
    else:
        doc.save(tmp_path / "c.json")
        assert json.loads((tmp_path / "c.json").read_text())["info"]["v"] == value


@pytest.mark.parametrize("indent, error, text", [
    (2.5, TypeError, "can't multiply sequence by non-int of type 'float'"),
    ("\ud800", UnicodeEncodeError, "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    (np.array([1, 2], dtype=object), TypeError, "indent must be an int, a str or None, not ndarray"),
    (2**31, MemoryError, "indent of 2147483648 characters per level is too large"),
    (2**63 - 1, MemoryError, "indent of 9223372036854775807 characters per level is too large"),
    (2**64, OverflowError, "cannot fit 'int' into an index-sized integer"),
])
def test_bad_indent_is_the_host_error(tmp_path, indent, error, text):
    doc = ml.MorlanDoc(categories=[])
    doc.save(tmp_path / "doc.json")
    before = (tmp_path / "doc.json").read_bytes()
    with pytest.raises(error) as err:
        doc.save(tmp_path / "doc.json", indent=indent)
    assert str(err.value).startswith(text) and "std::" not in str(err.value)
    assert (tmp_path / "doc.json").read_bytes() == before and sorted(os.listdir(tmp_path)) == ["doc.json"]


SMALL_STACK = textwrap.dedent("""
    import sys, threading
    from tavrel_morlan.data.morlan_lines import MorlanDoc, MorlanImage
    from tavrel_morlan.infer.writers.polyjson import write_polyjson
    route, depth, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]

    def nested():
        d = []
        for _ in range(depth):
            d = [d]
        return d

    def run():
        try:
            if route == "save":
                MorlanDoc([], info={"d": nested()}).save(folder + "/doc.json")
            elif route == "load":
                with open(folder + "/deep.json", "w") as f:
                    f.write('{"info": {"d": ' + "[" * depth + "]" * depth + "}}")
                MorlanDoc.load(folder + "/deep.json")
            else:
                write_polyjson(MorlanDoc([], [MorlanImage(0, "a.png", 1, 1)]), folder + "/out", version=nested())
            print("done")
        except RecursionError as e:
            print("RecursionError:", e)

    sys.setrecursionlimit(10**6)
    threading.stack_size(1 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
""")


@pytest.mark.parametrize("route, what", [("save", "encoding a JSON object"), ("polyjson", "encoding a JSON object"),
                                         ("load", "decoding a JSON array from a unicode string")])
@pytest.mark.parametrize("depth", [6000, 100000])
def test_deep_values_on_a_small_thread_stack_raise_instead_of_crashing(tmp_path, route, what, depth):
    # The recursion limit is raised far beyond what a 1 MiB stack holds: the stack left decides.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", SMALL_STACK, route, str(depth), str(tmp_path)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "RecursionError: maximum recursion depth exceeded while " + what
    assert not any(name.endswith(".tmp") for _, _, names in os.walk(tmp_path) for name in names)


def rounded(values, ndigits):
    ann = ml.MorlanAnnotation(0, 0, 1, np.array(values, dtype=np.float64).reshape(-1, 2))
    return [c for row in ann.to_dict(ndigits)["points"] for c in row]


@pytest.mark.parametrize("value, ndigits, expected", [
    (2.675, 2, 2.67), (0.0625, 3, 0.062), (0.1875, 3, 0.188), (12.5, 0, 12.0), (13.5, 0, 14.0),
    (14.0, -1, 10.0), (15.0, -1, 20.0), (25.0, -1, 20.0), (5.4, -1, 10.0), (4.5, -1, 0.0),
    (123.4, -1, 120.0), (-0.0004, 3, -0.0), (1.23456, 3, 1.235), (1.23456, 1, 1.2),
    (5e-324, 400, 5e-324), (123.0, -400, 0.0), (-123.0, -400, -0.0), (float("nan"), 3, None),
])
def test_rounding_table(value, ndigits, expected):
    (x, _) = rounded([value, 0.0], ndigits)
    if expected is None:
        assert math.isnan(x)
    else:
        assert x == expected and math.copysign(1, x) == math.copysign(1, expected)


@pytest.mark.parametrize("ndigits", [-6, -3, -1, 0, 1, 2, 3, 5, 8, 12, 17, 300])
def test_rounding_matches_host_round(ndigits):
    rng = random.Random(ndigits)
    values = [rng.uniform(-1e5, 1e5) for _ in range(3000)]
    values += [rng.randint(-10**7, 10**7) / 10 ** rng.randint(0, 6) for _ in range(3000)]
    values += [rng.randint(-10**6, 10**6) * 0.5 for _ in range(1000)]
    values += [math.ldexp(rng.random(), rng.randint(-60, 80)) for _ in range(1000)]
    if len(values) % 2:
        values.append(1.0)
    assert rounded(values, ndigits) == [round(v, ndigits) for v in values]


def test_rounding_overflow_is_the_host_error():
    with pytest.raises(OverflowError, match="rounded value too large to represent"):
        rounded([1.7976931348623157e308, 0.0], -308)

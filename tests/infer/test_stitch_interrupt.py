"""Ctrl-C reaches long stitching and geometry calls: each runs in a child process that gets SIGINT
while the call is busy, and must raise KeyboardInterrupt at once, its inputs as they were, ready
for the next call."""
import os
import signal
import subprocess
import sys
import time

import pytest

SCENES = r'''
import numpy as np
from tavrel_morlan import geometry as g
from tavrel_morlan.infer import stitch as st

def line_grid(n, spacing=10.0):
    # n long lines crossing in a dense grid: each record lies on the lines across it
    size = n // 2 * spacing
    out = []
    for i in range(n):
        c = (i // 2 + 0.5) * spacing
        pts = np.array([[0.0, c], [size, c]])
        out.append(st.Fragment(pts[:, ::-1].copy() if i % 2 else pts, 1, 0.5 + i / (4 * n)))
    return out

def wave(n):
    x = np.arange(n, dtype=float)
    return np.stack([x, 50 * np.sin(x / 300)], 1)

pts = np.stack([np.linspace(0, 400, 20), np.zeros(20)], 1)
same = st.Fragment(pts, 1, 0.5, cut_ends=(True, True))
with_nan = np.vstack([pts, [[np.nan, 0.0]]])   # NaN samples: the whole table is computed
# name: (function, arguments that keep it busy for seconds, arguments of a quick call)
CALLS = {
    "stitch": (st.stitch, [line_grid(40000)], [line_grid(20)]),
    "dedup_fragments": (st.dedup_fragments, [[same] * 400000, st.StitchParams()], [[same] * 3, st.StitchParams()]),
    "simplify": (g.simplify, [wave(3000000), 2.0], [wave(100), 2.0]),
    "frechet_dir_invariant": (g.frechet_dir_invariant, [with_nan, pts, 40000], [with_nan, pts, 50]),
}
'''

CHILD = SCENES + r'''
import sys
fn, args, quick = CALLS[sys.argv[1]]

def snapshot(value):
    """What a call could change: list members (by identity) and every array's bytes."""
    if isinstance(value, list):
        distinct = {id(x): x for x in value}
        return [id(x) for x in value], {k: snapshot(x) for k, x in distinct.items()}
    if isinstance(value, st.Fragment):
        return snapshot(value.points), value.score, value.cut_ends, value.category_id
    if isinstance(value, np.ndarray):
        return value.shape, value.tobytes()
    return repr(value)

before = snapshot(args)
print("ready", flush=True)
try:
    fn(*args)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    fn(*quick)   # the next call runs as usual
    print("unchanged" if snapshot(args) == before else "changed", flush=True)
'''


@pytest.mark.parametrize("call", ["stitch", "dedup_fragments", "simplify", "frechet_dir_invariant"])
def test_a_busy_call_raises_keyboard_interrupt_within_a_second(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    try:
        assert child.stdout.readline().split() == ["ready"]
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answer = child.stdout.readline().split()
        waited = time.monotonic() - sent
        inputs = child.stdout.readline().split()
    finally:
        child.kill()
        child.wait()
    assert (answer, inputs) == (["interrupted"], ["unchanged"])
    assert waited < 1.0

"""The geometry the evaluator binds for its quality figures, against plain references: the
Frechet table of rooted sample distances, and resampling by a binary search per sample."""

import bisect
import math

import numpy as np
import pytest

from tavrel_morlan.evaluation import polyeval as pe

NAN, INF = float("nan"), float("inf")


def c_max(a, b):  # std::max: the first unless it is less than the second (NaN stays first)
    return b if a < b else a


def c_min3(a, b, c):  # std::min of an initializer list: the first smallest, NaN first sticks
    m = a
    if b < m:
        m = b
    if c < m:
        m = c
    return m


def ref_table(a, b):
    """The discrete Frechet table on rooted distances, both samplings of equal length."""
    n = len(a)
    d = np.sqrt(((b[None, :, :] - a[:, None, :]) ** 2).sum(-1)).tolist()
    prev = [0.0] * n
    for i in range(n):
        cur = [0.0] * n
        for j in range(n):
            here = d[i][j]
            if i == 0 and j == 0:
                cur[j] = here
            elif i == 0:
                cur[j] = c_max(cur[j - 1], here)
            elif j == 0:
                cur[j] = c_max(prev[0], here)
            else:
                cur[j] = c_max(c_min3(prev[j], prev[j - 1], cur[j - 1]), here)
        prev = cur
    return prev[n - 1]


def ref_frechet(a, b, k):
    k = max(k, 2)
    ra = pe.resample_dense(np.asarray(pe.as_points(a))[canonical(a)], k)
    rb = pe.resample_dense(np.asarray(pe.as_points(b))[canonical(b)], k)
    same, flip = ref_table(ra, rb), ref_table(ra, rb[::-1])
    return flip if flip < same else same


def canonical(p):
    """Index that puts a polyline in canonical order: reversed when its last vertex comes first."""
    p = np.asarray(p, float)
    if len(p) >= 2 and (p[-1, 0] < p[0, 0] or (p[-1, 0] == p[0, 0] and p[-1, 1] < p[0, 1])):
        return slice(None, None, -1)
    return slice(None)


def ref_resample(p, n):
    """Sample k at length * k / (n - 1) found by a binary search, the last one the last vertex."""
    p = np.asarray(p, float).tolist()
    cum = [0.0]
    for (x0, y0), (x1, y1) in zip(p, p[1:]):
        cum.append(cum[-1] + math.sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)))
    length = cum[-1]
    out = []
    for k in range(n):
        if k == n - 1 and n > 1:
            out.append(p[-1])
            continue
        s = length * float(k) / float(n - 1) if n > 1 else 0.0
        if not s > cum[0]:
            out.append(p[0])
        elif s >= cum[-1]:
            out.append(p[-1])
        else:
            j = bisect.bisect_left(cum, s)
            if cum[j] == s:
                out.append(p[j])
            else:
                seg = cum[j] - cum[j - 1]
                t = (s - cum[j - 1]) / seg if seg > 0.0 else 0.0
                out.append([p[j - 1][0] + t * (p[j][0] - p[j - 1][0]), p[j - 1][1] + t * (p[j][1] - p[j - 1][1])])
    return np.array(out, float).reshape(-1, 2)


def awkward_line(rng, kind):
    n = int(rng.integers(1, 9))
    if kind == "grid":  # integer vertices: many equal distances and vertices hit exactly
        return rng.integers(0, 5, (n, 2)).astype(float)
    if kind == "repeats":  # zero-length segments and a single repeated vertex
        p = rng.normal(0, 4, (n, 2)).cumsum(0)
        return np.repeat(p, rng.integers(1, 3, n), axis=0)
    if kind == "point":
        return np.repeat(rng.normal(0, 3, (1, 2)), n, axis=0)
    if kind == "even":  # equal segments on a line: samples land on vertices, signed zeros kept
        return np.stack([np.where(np.arange(n) == 0, -0.0, np.arange(n) * 2.0), np.full(n, -0.0)], 1)
    if kind == "huge":  # squares beyond the double range
        return rng.normal(0, 1, (n, 2)) * 1e200
    if kind == "tiny":  # squares below the smallest double
        return rng.normal(0, 1, (n, 2)) * 1e-170
    p = rng.normal(0, 6, (n, 2)).cumsum(0)
    if kind == "nan":
        p[rng.integers(n), rng.integers(2)] = NAN
    if kind == "inf":
        p[rng.integers(n), rng.integers(2)] = INF * rng.choice([-1, 1])
    return p


KINDS = ["grid", "repeats", "point", "even", "huge", "tiny", "walk", "nan", "inf"]


def same_float(x, y):
    return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))


@pytest.mark.parametrize("kind", KINDS)
def test_frechet_equals_the_table_of_rooted_distances(kind):
    rng = np.random.default_rng(KINDS.index(kind))
    for trial in range(40):
        a = awkward_line(rng, kind)
        b = awkward_line(rng, rng.choice(KINDS)) if trial % 3 else a + rng.integers(-1, 2, a.shape)
        if trial % 4 == 0:
            b = b[::-1]
        k = int(rng.choice([1, 2, 3, 8, 17, 30]))
        with np.errstate(invalid="ignore", over="ignore"):
            want = ref_frechet(a, b, k)
        got = pe.frechet_dir_invariant(a, b, n_samples=k)
        assert same_float(got, want), (kind, trial, k, got, want)


def test_frechet_of_similar_lines_and_of_far_ones():
    # Near copies keep the band narrow; far lines and loops make the other direction run too.
    rng = np.random.default_rng(21)
    for trial in range(30):
        a = rng.normal(0, 10, (int(rng.integers(2, 12)), 2)).cumsum(0)
        if trial % 3 == 0:
            a = np.vstack([a, a[:1]])  # a loop: both directions start and end alike
        b = a + rng.normal(0, 2, a.shape) if trial % 2 else rng.normal(0, 30, (5, 2))
        k = int(rng.choice([40, 100]))
        assert pe.frechet_dir_invariant(a, b, n_samples=k) == ref_frechet(a, b, k)


@pytest.mark.parametrize("kind", KINDS)
def test_resampling_equals_a_binary_search_per_sample(kind):
    rng = np.random.default_rng(100 + KINDS.index(kind))
    for trial in range(30):
        p = awkward_line(rng, kind)
        n = int(rng.choice([1, 2, 3, 7, 100, 129, 300]))
        with np.errstate(invalid="ignore", over="ignore"):
            want = ref_resample(p, n)
        got = pe.resample_dense(p, n)
        assert got.shape == want.shape
        assert got.tobytes() == want.tobytes(), (kind, trial, n)

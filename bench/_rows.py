"""What the benchmarks share: the table row they print and a best-of timer."""

import time


def row(name, figure, baseline, ratio, target, met):
    """One line of the table that run_all.py gathers."""
    print(f"BENCH {name} | {figure} | {baseline} | {ratio:.2f} | {target} | {'met' if met else 'not met'}")


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def best_of(runs, f):
    """The shortest of `runs` timings of f(): the machine is shared, the best run is the least disturbed."""
    return min(timed(f) for _ in range(runs))

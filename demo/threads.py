"""Compute threads of the demo's processes: each gets its share of the cores, never a pool inside a pool.

torch's intra-op threads do the parallel work; OpenBLAS inside them is held to one thread (its own
pool inside torch's threads runs many times slower), and so are OpenCV's pool and, in the demo's
own processes, torch's inter-op pool.
"""

from __future__ import annotations

import os

# Read by OpenBLAS and OpenMP when a fresh process loads them: spawned processes start held.
SINGLE_THREAD_ENV = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def cores_available() -> int:
    """The cores this process may run on (its CPU affinity, as `taskset` sets it), or fewer when
    OMP_NUM_THREADS says so."""
    cores = len(os.sched_getaffinity(0))
    try:
        return max(1, min(cores, int(os.environ.get("OMP_NUM_THREADS", cores))))
    except ValueError:
        return cores


def shares(total: int, parts: int) -> list:
    """`total` split into `parts` whole shares as even as possible, larger ones first."""
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def single_interop_thread() -> None:
    """One inter-op thread, for a process that has run no torch work yet (torch takes the
    setting once, before any parallel work, and aborts the process on a later call)."""
    import torch

    if torch.get_num_interop_threads() != 1:
        torch.set_num_interop_threads(1)


def use_threads(n: int):
    """Sets this process to `n` torch threads and single-threaded OpenCV and BLAS; returns the
    BLAS limit, to keep."""
    import cv2
    import torch
    from threadpoolctl import threadpool_limits

    torch.set_num_threads(max(1, int(n)))
    cv2.setNumThreads(1)
    return threadpool_limits(1, "blas")

"""Predictions hold the BLAS's own thread pool to one thread while the model runs, and give the
caller's setting back however the call ends."""

import threading

import numpy as np
import pytest
import torch
from threadpoolctl import threadpool_info, threadpool_limits

from tavrel_morlan.infer import postprocess as pp
from tavrel_morlan.infer import tilerun as tr

CPU = torch.device("cpu")
CFG = {"score_thresh": 0.5, "max_det": 1}


def blas_threads():
    return [p["num_threads"] for p in threadpool_info() if p["user_api"] == "blas"]


PREDICT = {
    "whole": lambda src, model: tr.predict_whole(src, model, None, (16, 16), CFG, CPU),
    "tiled": lambda src, model: tr.predict_tiled(src, model, None, 8, 0, CFG, CPU, batch_size=2),
}


class Interrupted(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("failure", [None, ValueError("broken model"), Interrupted()], ids=["returns", "raises",
                                                                                             "interrupted"])
@pytest.mark.parametrize("name", sorted(PREDICT))
def test_blas_is_held_to_one_thread_in_the_model_and_restored_after(monkeypatch, name, failure):
    if not blas_threads():
        pytest.skip("no BLAS with a thread pool of its own is loaded")
    monkeypatch.setattr(pp, "postprocess", lambda outputs, *a, **kw: [[] for _ in range(outputs["n"])])
    seen = []

    def model(x):
        seen.append(blas_threads())
        if failure is not None:
            raise failure
        return {"n": x.shape[0]}

    with threadpool_limits(limits=3, user_api="blas"):
        before = blas_threads()
        assert before and set(before) == {3}
        if failure is None:
            PREDICT[name](tr.ArraySource(np.zeros((8, 16, 3), np.uint8)), model)
        else:
            with pytest.raises(type(failure)):
                PREDICT[name](tr.ArraySource(np.zeros((8, 16, 3), np.uint8)), model)
        assert blas_threads() == before
    assert seen and all(set(s) == {1} for s in seen)


@pytest.mark.parametrize("name", sorted(PREDICT))
def test_predictions_at_once_share_one_hold_and_the_last_gives_it_back(monkeypatch, name):
    if not blas_threads():
        pytest.skip("no BLAS with a thread pool of its own is loaded")
    monkeypatch.setattr(pp, "postprocess", lambda outputs, *a, **kw: [[] for _ in range(outputs["n"])])
    source = tr.ArraySource(np.zeros((8, 8, 3), np.uint8))
    seen = []

    def held_until(inside, go, record):
        def model(x):
            inside.set()
            assert go.wait(30)
            if record:
                seen.append(blas_threads())
            return {"n": x.shape[0]}
        return threading.Thread(target=PREDICT[name], args=(source, model))

    in1, go1, in2, go2 = (threading.Event() for _ in range(4))
    first, second = held_until(in1, go1, False), held_until(in2, go2, True)
    with threadpool_limits(limits=3, user_api="blas"):
        first.start()
        assert in1.wait(30)
        second.start()
        assert in2.wait(30)
        go1.set()
        first.join(30)  # the first to start ends while the second is in its model
        go2.set()
        second.join(30)
        assert not first.is_alive() and not second.is_alive()
        assert seen and all(set(s) == {1} for s in seen)
        assert set(blas_threads()) == {3}

"""Straight test lines whose Chamfer distances are exact: two horizontal lines over the same
x-range are |dy| apart."""

import numpy as np

from tavrel_morlan.evaluation import polyeval as pe


def hline(y, x0=0.0, x1=40.0):
    return np.array([[x0, y], [x1, y]])


def P(y, score=0.9, cid=1, **kw):
    return pe.PredLine(hline(y, **kw), cid, score)


def G(y, cid=1, crowd=False, **kw):
    return pe.GTLine(hline(y, **kw), cid, crowd)

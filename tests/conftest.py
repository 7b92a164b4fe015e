import os
import sys

# One compute thread per test worker. pytest-xdist already runs one worker per core; torch's and
# OpenMP's default of one thread per core in every worker oversubscribes the machine many times
# over, and on a busy machine the suite's time then swings by a factor of ten. The environment is
# set before torch is first imported, so its thread pools start at this size.
for _var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[_var] = "1"

import cv2  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(1)
torch.set_num_interop_threads(1)
cv2.setNumThreads(1)

# Tests import the package from the source tree, where the build puts the extension modules.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

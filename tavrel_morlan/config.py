"""The package's default configuration, one section per concern.

`DEFAULTS["model"]` builds and runs a small detector on CPU; `DEFAULTS["loss"]` is the loss
section that the criterion overlays the caller's settings on.
"""

from tavrel_morlan.defaults.loss import LOSS_DEFAULTS
from tavrel_morlan.defaults.model import MODEL_DEFAULTS

DEFAULTS = {
    "model": MODEL_DEFAULTS,
    "loss": LOSS_DEFAULTS,
}

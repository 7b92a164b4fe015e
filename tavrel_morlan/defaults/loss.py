"""Default loss section: every key the criterion reads (see tavrel_morlan.config).

Weights of the four per-layer terms, the two heatmap terms, the focal parameters shared by the
classification loss and the matcher, the factors for auxiliary and denoising layers, and the
matcher's own cost weights. `one_to_many_k` 0 matches every auxiliary layer one-to-one.
"""

LOSS_DEFAULTS: dict = {
    "cls": 2.0,
    "points": 5.0,
    "direction": 1.0,
    "pad": 0.5,
    "heatmap_bce": 1.0,
    "heatmap_dice": 1.0,
    "focal_alpha": 0.25,
    "focal_gamma": 2.0,
    "aux_weight": 1.0,
    "dn_weight": 1.0,
    "matcher": {"cls": 2.0, "points": 5.0},
    "one_to_many_k": 0,
}

"""Default "model" section: a small detector that builds and trains on a CPU in seconds.

The tiny CNN backbone needs no weights; swap in "resnet18"/"resnet34"/"resnet50" (with
"pretrained" and a local weights file, see tavrel_morlan.models.backbone) for real training.
"""

MODEL_DEFAULTS: dict = {
    "name": "morlan_tiny",
    "backbone": "tiny_cnn",
    "pretrained": False,
    # Stages 1..4 (strides 4..32): the finest pyramid map, which feeds the heatmap head, is H/4.
    "out_indices": [1, 2, 3, 4],
    "grad_checkpointing": False,
    "freeze_bn": False,
    "frozen_stages": -1,
    "d_model": 64,
    "nhead": 4,
    "dim_feedforward": 128,
    "dropout": 0.1,
    "num_levels": 3,
    "coarse_self_attn_layers": 1,
    "decoder_layers": 3,
    "cross_attn": "deformable",
    "deformable_points": 4,
    "num_instances": 20,
    "p_max": None,
    "iterative_refine": True,
    "aux_heatmap": True,
    "heatmap_sigma": 2.0,
    # Denoising copies at most 10 targets per image (20 extra instances): attention over the
    # joined queries stays small enough for a CPU step.
    "denoising": {
        "enabled": True,
        "label_noise": 0.2,
        "point_noise": 0.03,
        "neg_scale": 2.0,
        "max_instances": 10,
        "max_groups": 3,
    },
}

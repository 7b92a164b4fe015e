"""Image normalisation and the multi-level convolutional backbone.

`TimmBackbone` wraps torchvision ResNets ("resnet18", "resnet34", "resnet50") and a tiny CNN
("tiny_cnn") for tests and demos. Output level i is stage i of the network: 0 the stem (stride 2),
1 to 4 the residual stages (strides 4, 8, 16, 32). `channels` lists the widths of the levels
named by `out_indices`, in that order.

No weights are ever downloaded: `pretrained=True` loads a state dict from the local file named by
the environment variable TAVREL_MORLAN_BACKBONE_WEIGHTS.
"""

from __future__ import annotations

import os

import torch
import torch.nn as nn
from torch.utils.checkpoint import checkpoint

WEIGHTS_ENV = "TAVREL_MORLAN_BACKBONE_WEIGHTS"

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


class ImageNormalizer(nn.Module):
    """RGB in [0, 1] to ImageNet-normalised values; mean and std follow the module's device."""

    def __init__(self, mean=IMAGENET_MEAN, std=IMAGENET_STD):
        super().__init__()
        # Not persistent: constants, not learned state, so they stay out of saved checkpoints.
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, 3, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, 3, 1, 1), persistent=False)

    def forward(self, images: torch.Tensor) -> torch.Tensor:
        return (images - self.mean.to(images.dtype)) / self.std.to(images.dtype)


def _conv_bn_relu(cin: int, cout: int, stride: int) -> nn.Sequential:
    return nn.Sequential(
        nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


def _tiny_stages() -> tuple[list[nn.Module], list[int]]:
    widths = [8, 16, 24, 32, 48]
    stages, cin = [], 3
    for w in widths:
        stages.append(_conv_bn_relu(cin, w, 2))
        cin = w
    return stages, widths


def _resnet_stages(name: str) -> tuple[list[nn.Module], list[int]]:
    import torchvision.models as tvm

    net = getattr(tvm, name)(weights=None)
    stem = nn.Sequential(net.conv1, net.bn1, net.relu)
    # The max-pool opens stage 1, so stage 0 keeps the stride-2 stem features.
    stage1 = nn.Sequential(net.maxpool, net.layer1)
    stages = [stem, stage1, net.layer2, net.layer3, net.layer4]
    expansion = 4 if name == "resnet50" else 1
    widths = [64, 64 * expansion, 128 * expansion, 256 * expansion, 512 * expansion]
    return stages, widths


_BUILDERS = {
    "tiny_cnn": _tiny_stages,
    "resnet18": lambda: _resnet_stages("resnet18"),
    "resnet34": lambda: _resnet_stages("resnet34"),
    "resnet50": lambda: _resnet_stages("resnet50"),
}


# torchvision's ResNet parameter names -> this backbone's stage names.
_RESNET_PREFIXES = (("conv1.", "stages.0.0."), ("bn1.", "stages.0.1."), ("layer1.", "stages.1.1."),
                    ("layer2.", "stages.2."), ("layer3.", "stages.3."), ("layer4.", "stages.4."))


def _own_names(state: dict) -> dict:
    """A torchvision ResNet state dict renamed to the stage layout; other dicts pass unchanged."""
    if not any(k.startswith("layer1.") for k in state):
        return state
    out = {}
    for key, value in state.items():
        for theirs, ours in _RESNET_PREFIXES:
            if key.startswith(theirs):
                out[ours + key[len(theirs):]] = value
                break
    return out


def _load_local_weights(module: nn.Module, name: str) -> None:
    path = os.environ.get(WEIGHTS_ENV)
    if not path:
        raise ValueError(
            f"pretrained weights for {name!r} cannot be downloaded: set {WEIGHTS_ENV} "
            "to a local state-dict file"
        )
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{WEIGHTS_ENV} names no readable file: {path!r}")
    # weights_only: a checkpoint is data, never code to run.
    state = torch.load(path, map_location="cpu", weights_only=True)
    if isinstance(state, dict) and "state_dict" in state:
        state = state["state_dict"]
    if not isinstance(state, dict):
        raise ValueError(f"{path!r} holds no state dict")
    state = _own_names(state)
    wanted = module.state_dict()
    # Stages past the last output level are not built, so their weights are not wanted.
    state = {k: v for k, v in state.items() if k in wanted}
    missing = sorted(set(wanted) - set(state))
    if missing:
        raise ValueError(f"{path!r} lacks {len(missing)} weights of backbone {name!r}, first {missing[0]!r}")
    module.load_state_dict(state)


class TimmBackbone(nn.Module):
    """Multi-level features of a named CNN: a list of (B, C_i, H_i, W_i) maps, finest first."""

    def __init__(self, name: str, pretrained: bool = False, out_indices=(1, 2, 3, 4),
                 grad_checkpointing: bool = False, freeze_bn: bool = False, frozen_stages: int = -1):
        super().__init__()
        if name not in _BUILDERS:
            raise ValueError(f"unknown backbone {name!r}; known: {sorted(_BUILDERS)!r}")
        stages, widths = _BUILDERS[name]()
        out_indices = [int(i) for i in out_indices]
        if not out_indices:
            raise ValueError("out_indices must name at least one backbone stage")
        for i in out_indices:
            if not 0 <= i < len(stages):
                raise ValueError(f"out_indices entry {i} is outside 0..{len(stages) - 1}")
        if sorted(out_indices) != out_indices or len(set(out_indices)) != len(out_indices):
            raise ValueError(f"out_indices must be strictly increasing, got {out_indices!r}")
        # Stages past the last output are never run, so they are not kept.
        self.stages = nn.ModuleList(stages[: out_indices[-1] + 1])
        self.name = name
        self.out_indices = tuple(out_indices)
        self.channels = [widths[i] for i in out_indices]
        self.grad_checkpointing = bool(grad_checkpointing)
        self.freeze_bn = bool(freeze_bn)
        self.frozen_stages = int(frozen_stages)
        if pretrained:
            _load_local_weights(self, name)
        self._freeze()

    def _frozen(self) -> list[nn.Module]:
        return list(self.stages[: max(self.frozen_stages + 1, 0)])

    def _freeze(self) -> None:
        for stage in self._frozen():
            for p in stage.parameters():
                p.requires_grad_(False)
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.modules.batchnorm._BatchNorm):
                    for p in m.parameters():
                        p.requires_grad_(False)

    def train(self, mode: bool = True):
        super().train(mode)
        # Frozen stages and frozen normalisation keep their running statistics.
        for stage in self._frozen():
            stage.eval()
        if self.freeze_bn:
            for m in self.modules():
                if isinstance(m, nn.modules.batchnorm._BatchNorm):
                    m.eval()
        return self

    def forward(self, x: torch.Tensor) -> list[torch.Tensor]:
        outs = []
        wanted = set(self.out_indices)
        for i, stage in enumerate(self.stages):
            if self.grad_checkpointing and self.training and torch.is_grad_enabled():
                x = checkpoint(stage, x, use_reentrant=False)
            else:
                x = stage(x)
            if i in wanted:
                outs.append(x)
        return outs

"""The detector's sub-networks: backbone, pyramid, positions, decoder, heads and query embedding."""

import pytest
import torch

from tavrel_morlan.models.backbone import WEIGHTS_ENV, ImageNormalizer, TimmBackbone
from tavrel_morlan.models.decoder import CoarseContextEncoder, MorlanDecoder
from tavrel_morlan.models.heads import ClassHead, LineHeatmapHead
from tavrel_morlan.models.neck import LightFPN
from tavrel_morlan.models.position import SinePositionEmbedding2D
from tavrel_morlan.models.queries import HierarchicalQueryEmbed


def backbone(name="tiny_cnn", **kw):
    opts = dict(pretrained=False, out_indices=[1, 2, 3, 4], grad_checkpointing=False, freeze_bn=False,
                frozen_stages=-1)
    opts.update(kw)
    return TimmBackbone(name, **opts)


def test_normalizer_uses_imagenet_statistics():
    x = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1).expand(2, 3, 4, 4)
    assert torch.allclose(ImageNormalizer()(x), torch.zeros(2, 3, 4, 4), atol=1e-6)
    assert ImageNormalizer().state_dict() == {}


@pytest.mark.parametrize("name, out_indices, channels", [
    ("tiny_cnn", [1, 2, 3, 4], [16, 24, 32, 48]),
    ("tiny_cnn", [0, 2], [8, 24]),
    ("resnet18", [1, 2, 3, 4], [64, 128, 256, 512]),
    ("resnet50", [2, 3], [512, 1024]),
])
def test_backbone_levels(name, out_indices, channels):
    net = backbone(name, out_indices=out_indices).eval()
    assert net.channels == channels
    with torch.no_grad():
        feats = net(torch.rand(1, 3, 64, 96))
    assert [f.shape[1] for f in feats] == channels
    assert [tuple(f.shape[-2:]) for f in feats] == [(64 // 2 ** (i + 1), 96 // 2 ** (i + 1)) for i in out_indices]


@pytest.mark.parametrize("name, kw, text", [
    ("vgg99", {}, "unknown backbone 'vgg99'"),
    ("tiny_cnn", {"out_indices": []}, "at least one"),
    ("tiny_cnn", {"out_indices": [1, 5]}, "outside 0..4"),
    ("tiny_cnn", {"out_indices": [3, 1]}, "strictly increasing"),
])
def test_backbone_refuses_bad_settings(name, kw, text):
    with pytest.raises(ValueError, match=text):
        backbone(name, **kw)


def test_frozen_stages_and_frozen_norms_keep_their_state():
    net = backbone(frozen_stages=1, freeze_bn=False).train()
    frozen = [p.requires_grad for s in net.stages[:2] for p in s.parameters()]
    assert frozen and not any(frozen)
    assert all(p.requires_grad for p in net.stages[2].parameters())
    assert not net.stages[0].training and net.stages[2].training

    net = backbone(freeze_bn=True).train()
    bn = net.stages[3][1]
    before = bn.running_mean.clone()
    net(torch.rand(2, 3, 64, 64))
    assert torch.equal(bn.running_mean, before) and not bn.weight.requires_grad
    assert net.stages[3][0].weight.requires_grad


def test_grad_checkpointing_gives_the_same_gradients():
    torch.manual_seed(0)
    plain = backbone().train()
    torch.manual_seed(0)
    ckpt = backbone(grad_checkpointing=True).train()
    x = torch.rand(2, 3, 64, 64)
    for net in (plain, ckpt):
        sum(f.mean() for f in net(x)).backward()
    for a, b in zip(plain.parameters(), ckpt.parameters()):
        assert torch.allclose(a.grad, b.grad, atol=1e-6)


def test_pretrained_weights_come_only_from_a_local_file(tmp_path, monkeypatch):
    monkeypatch.delenv(WEIGHTS_ENV, raising=False)
    with pytest.raises(ValueError, match=WEIGHTS_ENV):
        backbone(pretrained=True)
    monkeypatch.setenv(WEIGHTS_ENV, str(tmp_path / "missing.pt"))
    with pytest.raises(FileNotFoundError):
        backbone(pretrained=True)
    torch.manual_seed(3)
    source = backbone()
    path = tmp_path / "w.pt"
    torch.save(source.state_dict(), path)
    monkeypatch.setenv(WEIGHTS_ENV, str(path))
    torch.manual_seed(4)
    loaded = backbone(pretrained=True)
    assert all(torch.equal(a, b) for a, b in zip(source.state_dict().values(), loaded.state_dict().values()))


def test_pyramid_shapes_and_extra_levels():
    feats = [torch.rand(2, c, 32 // 2 ** i, 48 // 2 ** i) for i, c in enumerate([8, 16, 24])]
    outs = LightFPN([8, 16, 24], 32, num_outs=4)(feats)
    assert [tuple(o.shape) for o in outs] == [(2, 32, 32, 48), (2, 32, 16, 24), (2, 32, 8, 12), (2, 32, 4, 6)]
    with pytest.raises(ValueError, match="expects 3 feature maps, got 2"):
        LightFPN([8, 16, 24], 32)(feats[:2])


@pytest.mark.parametrize("feats", [16, 7])
def test_sine_positions(feats):
    pos2d = SinePositionEmbedding2D(num_pos_feats=feats, normalize=True)
    x = torch.zeros(2, 5, 6, 9, dtype=torch.float64)
    pos = pos2d(x)
    assert pos.shape == (2, 2 * feats, 6, 9) and pos.dtype == torch.float64
    assert torch.equal(pos[0], pos[1])
    # y channels vary along rows only, x channels along columns only
    assert torch.equal(pos[0, :feats, :, :1].expand(-1, -1, 9), pos[0, :feats])
    assert torch.equal(pos[0, feats:, :1, :].expand(-1, 6, -1), pos[0, feats:])


def _memory(b=2, d=32, shapes=((8, 8), (4, 4))):
    memory = torch.randn(b, sum(h * w for h, w in shapes), d)
    wh = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
    return memory, list(shapes), wh


@pytest.mark.parametrize("cross_attn", ["dense", "deformable"])
def test_decoder_outputs_and_mask(cross_attn):
    torch.manual_seed(0)
    dec = MorlanDecoder(num_layers=2, d_model=32, n_heads=4, d_ffn=64, dropout=0.1, n_levels=2, n_points=3,
                        cross_attn=cross_attn, iterative_refine=True).eval()
    memory, shapes, wh = _memory()
    q = 12
    content, pos, ref = torch.randn(2, q, 32), torch.randn(2, q, 32), torch.rand(2, q, 2)
    # queries 0..7 and 8..11 are two groups that must not see each other
    ids = torch.tensor([0] * 8 + [1] * 4)
    mask = ids[:, None] != ids[None, :]
    state = torch.get_rng_state()
    hs, pts = dec(content, pos, ref, memory, shapes, wh, memory_pos=None, attn_mask=mask)
    assert torch.equal(torch.get_rng_state(), state)  # no draws in evaluation mode
    assert len(hs) == len(pts) == 2
    assert hs[-1].shape == (2, q, 32) and pts[-1].shape == (2, q, 2)
    assert all(((p >= 0) & (p <= 1)).all() for p in pts)
    content2 = content.clone()
    content2[:, 8:] += 5.0
    hs2, pts2 = dec(content2, pos, ref, memory, shapes, wh, memory_pos=None, attn_mask=mask)
    assert torch.allclose(hs2[-1][:, :8], hs[-1][:, :8], atol=1e-5)
    assert not torch.allclose(hs2[-1][:, 8:], hs[-1][:, 8:])
    if cross_attn == "deformable":
        assert any("sampling_offsets" in n for n, _ in dec.named_parameters())


def test_decoder_refuses_an_unknown_attention_kind():
    with pytest.raises(ValueError, match="cross_attn must be one of"):
        MorlanDecoder(num_layers=1, d_model=8, n_heads=2, d_ffn=8, dropout=0.0, n_levels=1, n_points=1,
                      cross_attn="sparse", iterative_refine=True)


def test_coarse_encoder_keeps_the_map_shape():
    enc = CoarseContextEncoder(2, 32, 4, 64, 0.0)
    m = torch.randn(2, 32, 3, 5)
    out = enc(m, torch.randn(2, 32, 3, 5))
    assert out.shape == m.shape and not torch.allclose(out, m)


def test_class_head_pools_each_instance_and_takes_zero_instances():
    head = ClassHead(16, 3, 4)
    h = torch.randn(2, 5 * 4, 16)
    logits = head(h)
    assert logits.shape == (2, 5, 3)
    shuffled = h.view(2, 5, 4, 16)[:, :, [2, 0, 3, 1]].reshape(2, 20, 16)
    assert torch.allclose(head(shuffled), logits, atol=1e-6)  # slot order does not matter
    assert head(torch.randn(2, 0, 16)).shape == (2, 0, 3)
    with pytest.raises(ValueError, match="not a multiple of p_max=4"):
        head(torch.randn(1, 6, 16))


def test_heatmap_head_keeps_the_resolution():
    out = LineHeatmapHead(32, 128, 3)(torch.randn(2, 32, 16, 24))
    assert out.shape == (2, 3, 16, 24)


def test_query_embedding_layout():
    qe = HierarchicalQueryEmbed(3, 4, 8)
    content, pos, ref = qe(2)
    assert content.shape == pos.shape == (2, 12, 8) and ref.shape == (2, 12, 2)
    assert torch.equal(content[1, 2 * 4 + 3], qe.inst_content.weight[2] + qe.pt_content.weight[3])
    assert torch.equal(pos[0, 5], qe.inst_pos.weight[1] + qe.pt_pos.weight[1])
    assert ((ref > 0) & (ref < 1)).all()
    assert qe.pt_content.weight.shape == qe.pt_pos.weight.shape == (4, 8)
    assert {n for n, _ in qe.named_parameters() if "ref_init" in n} == {"ref_init.weight", "ref_init.bias"}


def test_torchvision_resnet_weights_load_by_their_own_names(tmp_path, monkeypatch):
    import torchvision

    torch.manual_seed(8)
    source = torchvision.models.resnet18(weights=None)
    path = tmp_path / "resnet18.pt"
    torch.save(source.state_dict(), path)
    monkeypatch.setenv(WEIGHTS_ENV, str(path))
    net = backbone("resnet18", pretrained=True, out_indices=[1, 2]).eval()
    assert torch.equal(net.stages[0][0].weight, source.conv1.weight)
    assert torch.equal(net.stages[2][0].bn1.running_var, source.layer2[0].bn1.running_var)
    source.eval()
    with torch.no_grad():
        x = torch.rand(1, 3, 64, 64)
        expected = source.layer2(source.layer1(source.maxpool(source.relu(source.bn1(source.conv1(x))))))
        assert torch.allclose(net(x)[1], expected)
    # a file for another network is refused, not loaded half-way
    torch.save({"conv1.weight": torch.zeros(1)}, path)
    with pytest.raises(ValueError, match="lacks"):
        backbone("resnet18", pretrained=True)

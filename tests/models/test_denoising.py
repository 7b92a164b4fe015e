import copy
import pickle

import pytest
import torch

from tavrel_morlan.models.denoising import DNQueryGenerator, build_dn_attn_mask

K, P, D = 3, 5, 8


def make_targets(real_slots, G=8, S=P, seed=0):
    """real_slots: per image, the target slots holding a real instance."""
    g = torch.Generator().manual_seed(seed)
    B = len(real_slots)
    labels = torch.zeros(B, G, dtype=torch.long)
    mask = torch.zeros(B, G, dtype=torch.bool)
    for b, slots in enumerate(real_slots):
        for s in slots:
            labels[b, s] = 1 + (s % K)
            mask[b, s] = True
    return {
        "labels": labels,
        "inst_mask": mask,
        "points": torch.rand(B, G, S, 2, generator=g),
        "n_points": torch.randint(1, max(S, 1) + 1, (B, G), generator=g),
        "valid": torch.ones(B, G, S, dtype=torch.bool),
    }


def tables():
    return torch.randn(P, D, requires_grad=True), torch.randn(P, D, requires_grad=True)


def reference(gen, targets, pt_content, pt_pos):
    """The same queries written with plain tensor calls, drawing in the same order."""
    labels, mask = targets["labels"], targets["inst_mask"].bool()
    points, npts = targets["points"].float(), targets["n_points"].long()
    B, G = labels.shape
    if points.shape[2] < P:
        pad = points[:, :, -1:].expand(B, G, P - points.shape[2], 2)
        points = torch.cat([points, pad], 2)
    max_gt = int(mask.sum(1).max())
    n_gt = min(max_gt, gen.max_instances)
    groups = gen.num_groups_for(max_gt)
    order = torch.sort((~mask).to(torch.uint8), dim=1, stable=True).indices[:, :n_gt]
    valid = mask.gather(1, order)
    gt_index = torch.where(valid, order, torch.tensor(-1))
    label = torch.where(valid, labels.gather(1, order), torch.tensor(0))
    npt = torch.where(valid, npts.gather(1, order), torch.tensor(1)).clamp(1, P)
    pts = points.gather(1, order[:, :, None, None].expand(B, n_gt, P, 2))
    pts = torch.where(valid[:, :, None, None], pts, torch.tensor(0.5))
    rep = 2 * groups
    gt_index, label, npt = gt_index.repeat(1, rep), label.repeat(1, rep), npt.repeat(1, rep)
    pts = pts.repeat(1, rep, 1, 1)
    neg = torch.cat([torch.zeros(n_gt, dtype=torch.bool), torch.ones(n_gt, dtype=torch.bool)]).repeat(groups)
    N = rep * n_gt
    lam = gen.point_noise
    u = torch.rand(B, N, P, 2)
    pos_noise = (2 * u - 1) * lam
    sign = torch.where(torch.rand(B, N, P, 2) < 0.5, -1.0, 1.0)
    neg_noise = sign * (lam + u * lam * max(gen.neg_scale - 1.0, 0.0))
    noised = (pts + torch.where(neg[None, :, None, None], neg_noise, pos_noise)).clamp(0.0, 1.0)
    rev = torch.rand(B, N) < 0.5
    j = torch.arange(P)
    src = torch.where(rev[:, :, None], (npt[:, :, None] - 1 - j).clamp(min=0), j.expand(B, N, P))
    ref = noised.gather(2, src[..., None].expand(B, N, P, 2))
    flip = (torch.rand(B, N) < gen.label_noise) & (label > 0)
    drawn = torch.randint(1, K + 1, (B, N))
    flipped = torch.where(flip, drawn, label)
    idx = torch.where(flipped > 0, flipped - 1, torch.tensor(K))
    content = gen.label_embed.weight[idx][:, :, None] + pt_content.float()[None, None] + gen.dn_indicator.weight[0]
    return {
        "content": content.reshape(B, N * P, D),
        "pos": pt_pos.expand(B, N, P, D).reshape(B, N * P, D),
        "ref": ref.reshape(B, N * P, 2),
        "gt_index": gt_index, "is_negative": neg.expand(B, N), "reversed": rev, "noised_labels": flipped,
    }


@pytest.mark.parametrize("opts", [{}, {"label_noise": 1.0, "neg_scale": 0.5}, {"point_noise": 0.0, "max_instances": 2}])
def test_matches_reference_draw_for_draw(opts):
    torch.manual_seed(1)
    gen = DNQueryGenerator(K, P, D, **opts)
    targets = make_targets([[1, 4, 6], [0]], S=3)
    pc, pp = tables()
    torch.manual_seed(7)
    content, pos, ref, meta = gen(targets, 2, pc, pp)
    after = torch.rand(1)
    torch.manual_seed(7)
    want = reference(gen, targets, pc, pp)
    assert torch.equal(torch.rand(1), after)  # exactly five draws, same shapes
    torch.testing.assert_close(content, want["content"], rtol=0, atol=0)
    assert torch.equal(pos, want["pos"]) and torch.equal(ref, want["ref"])
    for key in ("gt_index", "is_negative", "reversed", "noised_labels"):
        assert torch.equal(meta[key], want[key]), key
    assert meta["is_negative"].is_contiguous()


def test_layout_and_meta():
    gen = DNQueryGenerator(K, P, D)
    content, pos, ref, meta = gen(make_targets([[1, 4, 6], [0]]), 123, *tables())
    assert list(meta) == ["num_groups", "dn_per_group", "num_instances", "gt_index", "is_negative", "reversed",
                          "noised_labels"]
    assert (meta["num_groups"], meta["dn_per_group"], meta["num_instances"]) == (5, 6, 30)
    assert all(type(meta[k]) is int for k in ("num_groups", "dn_per_group", "num_instances"))
    assert meta["gt_index"][0].tolist() == [1, 4, 6] * 10
    assert meta["gt_index"][1].tolist() == [0, -1, -1] * 10
    assert meta["is_negative"][0].tolist() == ([False] * 3 + [True] * 3) * 5
    assert torch.equal(meta["is_negative"][0], meta["is_negative"][1])
    assert content.shape == pos.shape == (2, 150, D) and ref.shape == (2, 150, 2)
    assert content.dtype == torch.float32 and meta["gt_index"].dtype == meta["noised_labels"].dtype == torch.int64
    assert 0.0 <= ref.min() and ref.max() <= 1.0


def test_padding_copies_and_reversal():
    gen = DNQueryGenerator(K, P, D, label_noise=1.0, point_noise=0.0)
    targets = make_targets([[2, 3], [5]])
    targets["n_points"][:] = 3
    _, _, ref, meta = gen(targets, 2, *tables())
    ref = ref.view(2, -1, P, 2)
    pad = meta["gt_index"] == -1
    assert pad[1].sum() == 10 and not pad[0].any()
    assert (meta["noised_labels"][pad] == 0).all() and (meta["noised_labels"][~pad] >= 1).all()
    assert torch.equal(ref[1][pad[1]], torch.full_like(ref[1][pad[1]], 0.5))
    src = targets["points"][0, [2, 3]].repeat(10, 1, 1)
    for i in range(ref.shape[1]):
        want = src[i].flip(0)[-3:] if meta["reversed"][0, i] else src[i]
        if meta["reversed"][0, i]:
            assert torch.equal(ref[0, i, :3], want) and (ref[0, i, 3:] == want[-1]).all()
        else:
            assert torch.equal(ref[0, i], want)


def test_prefix_lengths_outside_the_slots_are_clamped():
    # 0 acts as one valid vertex, 9 as all P slots; only the reversal reads them.
    gen = DNQueryGenerator(K, P, D, point_noise=0.0)
    targets = make_targets([[0, 1]], G=2)
    targets["n_points"] = torch.tensor([[0, 9]])
    torch.manual_seed(5)
    _, _, ref, meta = gen(targets, 1, *tables())
    ref = ref.view(1, -1, P, 2)[0]
    pts = targets["points"][0]
    for i, slot in enumerate(meta["gt_index"][0].tolist()):
        if not meta["reversed"][0, i]:
            want = pts[slot]
        elif slot == 0:
            want = pts[0, :1].expand(P, 2)
        else:
            want = pts[1].flip(0)
        assert torch.equal(ref[i], want), (i, slot)
    assert meta["reversed"][0].any() and not meta["reversed"][0].all()


def test_fewer_slots_equal_prepadded_targets():
    gen = DNQueryGenerator(K, P, D)
    short = make_targets([[0, 2]], S=2)
    padded = dict(short, points=torch.cat([short["points"], short["points"][:, :, -1:].expand(-1, -1, 3, -1)], 2))
    pc, pp = tables()
    torch.manual_seed(3)
    a = gen(short, 1, pc, pp)
    torch.manual_seed(3)
    b = gen(padded, 1, pc, pp)
    assert torch.equal(a[2], b[2]) and torch.equal(a[0], b[0])


@pytest.mark.parametrize("targets", [
    make_targets([[], []]),                  # no real instance
    make_targets([[]], G=0),                  # no target slots
    make_targets([], G=4),                    # zero images but target slots
])
def test_nothing_to_copy_returns_none_without_drawing(targets):
    gen = DNQueryGenerator(K, P, D)
    pc, pp = tables()
    state = torch.get_rng_state()
    assert gen(targets, 2, pc, pp) is None
    assert torch.equal(torch.get_rng_state(), state)


def test_vertex_slot_errors_come_first():
    gen = DNQueryGenerator(K, P, D)
    with pytest.raises(ValueError) as e:
        gen(make_targets([[]], S=P + 2), 1, *tables())
    assert str(e.value) == "targets carry 7 vertex slots but the model has p_max=5"
    with pytest.raises(ValueError, match=r"no vertex slots.*\(1, 8, 0, 2\)"):
        gen(make_targets([[1]], S=0), 1, *tables())
    with pytest.raises(ValueError):
        gen(dict(make_targets([[1]]), labels=torch.zeros(8, dtype=torch.long)), 1, *tables())
    for missing in ("labels", "inst_mask", "points", "n_points"):
        t = make_targets([[1]])
        del t[missing]
        with pytest.raises(KeyError) as e:
            gen(t, 1, *tables())
        assert e.value.args[0].startswith(f"targets lack '{missing}', (B, G")  # the first missing, named


def test_gradients_reach_all_four_tables():
    gen = DNQueryGenerator(K, P, D)
    pc, pp = tables()
    content, pos, ref, _ = gen(make_targets([[1, 2]]), 1, pc, pp)
    (content.sum() + pos.sum()).backward()
    for t in (pc, pp, gen.label_embed.weight, gen.dn_indicator.weight):
        assert t.grad is not None and t.grad.abs().sum() > 0
    assert not ref.requires_grad


@pytest.mark.parametrize("max_gt, groups", [(8, 5), (9, 4), (10, 4), (13, 3), (14, 2), (20, 2), (21, 1), (1000, 1), (0, 5)])
def test_num_groups_for(max_gt, groups):
    assert DNQueryGenerator(K, P, D).num_groups_for(max_gt) == groups


def test_is_a_real_module():
    gen = DNQueryGenerator(K, P, D, label_noise="0.5", max_instances=7.9)
    assert isinstance(gen, torch.nn.Module)
    assert (gen.label_noise, gen.max_instances) == (0.5, 7)
    assert [n for n, _ in gen.named_parameters()] == ["label_embed.weight", "dn_indicator.weight"]
    assert gen.label_embed.weight.shape == (K + 1, D)
    clone = copy.deepcopy(gen).to(torch.float64)
    assert clone.label_embed.weight.dtype == torch.float64
    back = pickle.loads(pickle.dumps(gen))
    assert torch.equal(back.dn_indicator.weight, gen.dn_indicator.weight)


def test_attention_mask_entries():
    m = build_dn_attn_mask(2, 6, 2, 3)
    assert m.shape == (8, 8) and m.dtype == torch.bool and m.device.type == "cpu"
    for i, j in [(0, 1), (2, 4), (5, 7)]:
        assert not m[i, j]
    for i, j in [(0, 2), (2, 0), (2, 5), (4, 6)]:
        assert m[i, j]
    assert torch.equal(m, m.T) and not m.diagonal().any()
    assert not build_dn_attn_mask(n_match=3, n_dn=0, groups=0, dn_per_group=4).any()
    assert build_dn_attn_mask(4, 0, 3, 0, device=torch.device("cpu")).shape == (4, 4)
    dn_only = build_dn_attn_mask(0, 4, 2, 2)
    assert dn_only.int().tolist() == [[0, 0, 1, 1], [0, 0, 1, 1], [1, 1, 0, 0], [1, 1, 0, 0]]


def test_attention_mask_count_error():
    with pytest.raises(ValueError) as e:
        build_dn_attn_mask(2, 5, 2, 3)
    assert str(e.value) == "groups * dn_per_group = 6 != n_dn = 5"

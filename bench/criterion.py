"""Criterion forward + backward at training size, split into matcher time and the criterion's own.

B=4 images, N=100 queries, K=5 classes, P=16 vertex slots, six decoder layers (final + five
auxiliary), denoising outputs for every layer, one-to-many matching with k=4 for the auxiliary
layers and a heatmap. The baseline is the same set of terms written as plain PyTorch in Python
(below), run on the same inputs with the same matcher and loss helpers in the same process; the
matcher's time is measured separately for both and left out of the compared figure. That
baseline is what a user porting the loss would write: the same batched tensor operations per term
(no Python loops over queries or vertices), so autograd does the same work in both, and only the
criterion's own orchestration (validation, indexing, weighting, the total) is compared.

Target: the criterion's own time (matcher excluded) is at most the baseline's.
"""

import argparse
import statistics
import sys
import time

import torch
from threadpoolctl import threadpool_limits

from tavrel_morlan.labelspace import LabelSpace
from tavrel_morlan.losses import criterion as C
from tavrel_morlan.losses.focal import sigmoid_focal_loss
from tavrel_morlan.losses.matcher import reverse_padded_points
from tavrel_morlan.losses.point_losses import edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask


class TimedMatcher:
    def __init__(self, inner):
        self.inner = inner
        self.seconds = 0.0

    def __call__(self, *args):
        start = time.perf_counter()
        result = self.inner(*args)
        self.seconds += time.perf_counter() - start
        return result


# ---- the baseline: the same terms in straightforward PyTorch --------------------------------

class PythonCriterion:
    def __init__(self, crit, matcher):
        self.crit = crit
        self.matcher = matcher
        self.k_classes = crit.num_classes

    def point_terms(self, pred, gt, valid):
        n_pts = valid.sum().float().clamp_min(1.0)
        n_seg = segment_mask(gt, valid).sum().float().clamp_min(1.0)
        n_pad = (~valid).sum().float().clamp_min(1.0)
        return (masked_point_l1(pred, gt, valid) / n_pts, edge_direction_loss(pred, gt, valid) / n_seg,
                pad_slot_loss(pred, gt, valid) / n_pad)

    def check_labels(self, labels):
        if ((labels < 1) | (labels > self.k_classes)).any():
            raise ValueError("label outside the classes")

    def matched(self, logits, points, targets, k=1):
        device = logits.device
        G = targets["labels"].shape[1]
        if k > 1:
            max_gt = int(targets["inst_mask"].sum(1).max()) if G > 0 else 0
            k = max(1, min(k, logits.shape[1] // max(max_gt + 1, 1)))
        if k > 1:
            match_targets = {"labels": targets["labels"].repeat(1, k), "points": targets["points"].repeat(1, k, 1, 1),
                             "valid": targets["valid"].repeat(1, k, 1), "inst_mask": targets["inst_mask"].repeat(1, k)}
        else:
            match_targets = targets
        indices = self.matcher(logits, points, match_targets)
        cls_target = torch.zeros_like(logits)
        preds, gts, valids, labels_all = [], [], [], []
        for b, (q, g, rev) in enumerate(indices):
            if q.numel() == 0:
                continue
            if k > 1:
                g = g % G
            labels = targets["labels"][b].to(device)[g].long()
            labels_all.append(labels)
            cls_target[b, q, labels - 1] = 1.0
            fwd = targets["points"][b].to(device)[g].float()
            valid = targets["valid"][b].to(device)[g].bool()
            gts.append(torch.where(rev[:, None, None], reverse_padded_points(fwd, valid), fwd))
            preds.append(points[b, q])
            valids.append(valid)
        if labels_all:
            self.check_labels(torch.cat(labels_all))
        n = sum(len(p) for p in preds)
        loss_cls = sigmoid_focal_loss(logits, cls_target, self.crit.focal_alpha, self.crit.focal_gamma, "sum")
        loss_cls = loss_cls / torch.tensor(float(max(n, 1)), device=device)
        if preds:
            terms = self.point_terms(torch.cat(preds), torch.cat(gts), torch.cat(valids))
        else:
            zero = points.sum() * 0.0
            terms = (zero, zero, zero)
        return dict(zip(["loss_cls", "loss_points", "loss_dir", "loss_pad"], (loss_cls, *terms)))

    def dn(self, logits, points, targets, gt_index, is_negative):
        device = logits.device
        gt_index, neg = gt_index.to(device).long(), is_negative.to(device).bool()
        sup = gt_index >= 0
        sb, sq = sup.nonzero(as_tuple=True)
        if len(sb):
            slots = gt_index[sb, sq]
            inst = targets["inst_mask"].to(device)
            if (slots >= inst.shape[1]).any() or not inst[sb, slots].all():
                raise ValueError("bad gt_index")
        pb, pq = (sup & ~neg).nonzero(as_tuple=True)
        ps = gt_index[pb, pq]
        cls_target = torch.zeros_like(logits)
        if len(pb):
            labels = targets["labels"].to(device)[pb, ps].long()
            self.check_labels(labels)
            cls_target[pb, pq, labels - 1] = 1.0
        norm = torch.tensor(float(max(len(pb), 1)), device=device)
        if len(sb):
            loss_cls = sigmoid_focal_loss(logits[sb, sq], cls_target[sb, sq], self.crit.focal_alpha,
                                          self.crit.focal_gamma, "sum") / norm
        else:
            loss_cls = logits.sum() * 0.0
        if len(pb):
            pred = points[pb, pq]
            fwd = targets["points"].to(device)[pb, ps].float()
            valid = targets["valid"].to(device)[pb, ps].bool()
            rev = reverse_padded_points(fwd, valid)
            better = masked_point_l1(pred, rev, valid, reduction="none") < masked_point_l1(pred, fwd, valid, reduction="none")
            terms = self.point_terms(pred, torch.where(better[:, None, None], rev, fwd), valid)
        else:
            zero = points.sum() * 0.0
            terms = (zero, zero, zero)
        return dict(zip(["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"], (loss_cls, *terms)))

    @staticmethod
    def heatmap(logits, target, eps=1.0):
        x, y = logits.float(), target.float()
        bce = torch.nn.functional.binary_cross_entropy_with_logits(x, y)
        p, t = x.sigmoid().flatten(2), y.flatten(2)
        dice_map = 1.0 - (2.0 * (p * t).sum(-1) + eps) / (p.sum(-1) + t.sum(-1) + eps)
        has_pos = (t.sum(-1) > 0).float()
        return bce, (dice_map * has_pos).sum() / has_pos.sum().clamp_min(1.0)

    def __call__(self, outputs, targets):
        losses = {}
        logits, points = outputs["pred_logits"].float(), outputs["pred_points"].float()
        losses.update(self.matched(logits, points, targets))
        for i, aux in enumerate(outputs.get("aux_outputs") or []):
            terms = self.matched(aux["pred_logits"].float(), aux["pred_points"].float(), targets,
                                 k=max(self.crit.one_to_many_k, 1))
            losses.update({f"{k}_l{i}": v for k, v in terms.items()})
        if outputs.get("heatmap_logits") is not None and targets.get("heatmap") is not None:
            hm = outputs["heatmap_logits"]
            losses["loss_hm_bce"], losses["loss_hm_dice"] = self.heatmap(hm, targets["heatmap"].to(hm.device))
        dn = outputs.get("dn_outputs")
        if dn is not None:
            meta = dn["dn_meta"]
            sums = {}
            for layer in [dn] + list(dn.get("aux_outputs") or []):
                terms = self.dn(layer["pred_logits"].float(), layer["pred_points"].float(), targets,
                                meta["gt_index"], meta["is_negative"])
                for k, v in terms.items():
                    sums[k] = sums[k] + v if k in sums else v
            losses.update(sums)
        if not torch.isfinite(torch.stack([v.detach() for v in losses.values()])).all():
            raise ValueError("non-finite loss component(s)")
        total = torch.zeros((), device=logits.device)
        for k, v in losses.items():
            total = total + self.crit.weight_for(k) * v
        losses["loss_total"] = total
        return losses


# ---- inputs ---------------------------------------------------------------------------------

def make_inputs(B, N, K, P, L, G, groups, hm, seed=0):
    g = torch.Generator().manual_seed(seed)
    real = torch.randint(G // 2, G - 1, (B,), generator=g)
    inst = torch.arange(G) < real[:, None]
    n_pts = torch.randint(2, P + 1, (B, G), generator=g)
    valid = (torch.arange(P) < n_pts[..., None]) & inst[..., None]
    pts = torch.rand(B, G, P, 2, generator=g)
    last = pts.gather(2, (n_pts - 1).view(B, G, 1, 1).expand(B, G, 1, 2))
    pts = torch.where(torch.arange(P).view(1, 1, P, 1) < n_pts.view(B, G, 1, 1), pts, last)
    labels = torch.where(inst, torch.randint(1, K + 1, (B, G), generator=g), torch.zeros((), dtype=torch.long))
    targets = {"labels": labels, "inst_mask": inst, "points": pts, "valid": valid,
               "heatmap": torch.rand(B, K, hm, hm, generator=g) * (torch.rand(B, K, 1, 1, generator=g) > 0.3)}

    def layer(n):
        return {"pred_logits": torch.randn(B, n, K, generator=g).requires_grad_(),
                "pred_points": torch.rand(B, n, P, 2, generator=g).requires_grad_()}

    n_gt = int(real.max())
    slot = torch.full((B, n_gt), -1, dtype=torch.long)
    for b in range(B):
        slot[b, : real[b]] = torch.arange(int(real[b]))
    gt_index = torch.cat([slot, slot] * groups, dim=1)
    is_negative = torch.cat([torch.zeros(n_gt, dtype=torch.bool), torch.ones(n_gt, dtype=torch.bool)] * groups).expand(B, -1).contiguous()
    main = [layer(N) for _ in range(L)]
    dnl = [layer(2 * groups * n_gt) for _ in range(L)]
    outputs = dict(main[-1], aux_outputs=main[:-1], heatmap_logits=torch.randn(B, K, hm, hm, generator=g).requires_grad_())
    outputs["dn_outputs"] = dict(dnl[-1], aux_outputs=dnl[:-1], dn_meta={"gt_index": gt_index, "is_negative": is_negative})
    return outputs, targets


def leaves(outputs):
    found = [outputs["heatmap_logits"]]
    for lay in [outputs] + outputs["aux_outputs"] + [outputs["dn_outputs"]] + outputs["dn_outputs"]["aux_outputs"]:
        found += [lay["pred_logits"], lay["pred_points"]]
    return found


def step(fn, matcher, outputs, targets):
    for t in leaves(outputs):
        t.grad = None
    matcher.seconds = 0.0
    start = time.perf_counter()
    losses = fn(outputs, targets)
    losses["loss_total"].backward()
    total = time.perf_counter() - start
    return total, matcher.seconds, losses["loss_total"].item()


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args(argv)
    torch.set_num_threads(1)  # the machine is shared; one thread keeps both runs comparable
    blas = threadpool_limits(limits=1, user_api="blas")  # noqa: F841 - and the BLAS's pool too, for the run
    B, N, K, P, L = 4, 100, 5, 16, 6
    G, groups, hm = 20, 5, 64
    repeats = 5 if args.quick else 30
    space = LabelSpace([{"id": i + 1, "name": f"c{i}", "n_points": P} for i in range(K)], p_max=P)
    crit = C.MorlanCriterion(space, {"one_to_many_k": 4}, L)
    matcher = TimedMatcher(crit.matcher)
    crit.matcher = matcher
    baseline = PythonCriterion(crit, matcher)
    outputs, targets = make_inputs(B, N, K, P, L, G, groups, hm)

    ours, theirs = [], []
    for i in range(repeats + 2):  # interleaved, two warm-up rounds
        a = step(crit, matcher, outputs, targets)
        b = step(baseline, matcher, outputs, targets)
        if abs(a[2] - b[2]) > 1e-4 * max(1.0, abs(b[2])):
            print(f"totals differ: {a[2]} vs {b[2]}", file=sys.stderr)
            return 1
        if i >= 2:
            ours.append(a)
            theirs.append(b)

    def med(rows, f):
        return statistics.median(f(r) for r in rows) * 1e3

    own, base_own = med(ours, lambda r: r[0] - r[1]), med(theirs, lambda r: r[0] - r[1])
    print(f"criterion: total {med(ours, lambda r: r[0]):.2f} ms, matcher {med(ours, lambda r: r[1]):.2f} ms, "
          f"own {own:.2f} ms (median of {repeats}, forward + backward, 1 thread)")
    print(f"baseline:  total {med(theirs, lambda r: r[0]):.2f} ms, matcher {med(theirs, lambda r: r[1]):.2f} ms, "
          f"own {base_own:.2f} ms")
    ratio = own / base_own
    print(f"BENCH criterion | own time {own:.2f} ms | {base_own:.2f} ms | {ratio:.2f} | <= 1.00 x baseline | "
          f"{'met' if ratio <= 1.0 else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

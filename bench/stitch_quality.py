"""Stitching quality where long lines pass near chip corners: duplicate and broken records.

The set-up (bench/_corner_lines.py): 20 canvases of 4000 x 4000 px, seeds 0-19, each crossed by four
long curved lines and cut into the chips of `make_grid` (512 px, overlap 64) as tiled prediction
cuts a raster, in four kinds of fragment: exact pieces or 16-vertex pieces with 1 px noise, with one
score per line or a random score per fragment. Every kind is stitched with the default
`StitchParams` by `stitch` and by the baseline in the same process.

Baseline: the stitching stages as they stood before the mend (duplicate removal against one
fragment at a time, one round of joins), composed from the module's own stage functions. That is
what a user who wants to know what the mend changes holds it against: the same stages, settings
and fragments, without the mend.

Figures per kind: records; lines with 0 / 1 / 2 / 3+ records; contained records (90% of the record
within 3 px of another record of the same line); records per line; the uncovered share of the
lines' length, farther than 8 px (stitching's own dedup_chamfer) from every record of its line,
and, for information, farther than 3 px.

Targets, for every kind: at most 1% of the records contained; on average at most 1.3 records per
line; an uncovered share no larger than the baseline's. --quick runs seeds 0-4 and has the same
targets.
"""

import argparse
import sys

import _corner_lines as corners
from tavrel_morlan.infer import stitch as st

NAME = "stitch_quality"
CONTAINED_TARGET, PER_LINE_TARGET = 0.01, 1.3


def measure(stitcher, seeds, kind):
    total = {"records": 0, "contained": 0, "uncovered": 0, "uncovered_3px": 0, "samples": 0, "lines": 0}
    spread = [0, 0, 0, 0]
    for seed in seeds:
        lines, frags = corners.canvas(seed, *kind)
        f = corners.figures(lines, stitcher(frags))
        for key in ("records", "contained", "uncovered", "uncovered_3px", "samples"):
            total[key] += f[key]
        total["lines"] += len(lines)
        for count in f["per_line"]:
            spread[min(count, 3)] += 1
    total["spread"] = spread
    return total


def share(n, d):
    return n / d if d else 0.0


def row(label, t):
    return (f"{label:<10} {t['records']:>7} {'/'.join(map(str, t['spread'])):>14} {t['contained']:>9} "
            f"{share(t['contained'], t['records']):>8.2%} {t['records'] / t['lines']:>9.3f} "
            f"{share(t['uncovered'], t['samples']):>9.4%} {share(t['uncovered_3px'], t['samples']):>9.4%}")


def bench_row(figure, baseline, ratio, target, met):
    print(f"BENCH {NAME} | {figure} | {baseline} | {ratio} | {target} | {'met' if met else 'not met'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    seeds = range(5) if args.quick else range(20)
    print(f"{len(seeds)} canvases of {corners.SIZE} x {corners.SIZE}, {corners.LINES_PER_CANVAS} lines each")
    print(f"{'':<10} {'records':>7} {'lines 0/1/2/3+':>14} {'contained':>9} {'share':>8} {'per line':>9} "
          f"{'uncov 8px':>9} {'uncov 3px':>9}")
    results = {}
    for kind in corners.KINDS:
        label = f"{kind[0]} pieces, one score per {kind[1]}"
        before = measure(corners.stitch_by_stages, seeds, kind)
        after = measure(st.stitch, seeds, kind)
        results[kind] = before, after
        print(label)
        print(row("  before", before))
        print(row("  after", after))

    def name(kind):
        return f"{kind[0]}/{kind[1]}"

    worst = max(results, key=lambda k: share(results[k][1]["contained"], results[k][1]["records"]))
    b, a = results[worst]
    c_after, c_before = share(a["contained"], a["records"]), share(b["contained"], b["records"])
    met = all(share(r[1]["contained"], r[1]["records"]) <= CONTAINED_TARGET for r in results.values())
    bench_row(f"contained records, worst kind {name(worst)}: {c_after:.2%}", f"before: {c_before:.2%}",
              f"{share(c_after, c_before):.3f}", f"at most {CONTAINED_TARGET:.0%} in every kind", met)

    worst = max(results, key=lambda k: results[k][1]["records"] / results[k][1]["lines"])
    b, a = results[worst]
    p_after, p_before = a["records"] / a["lines"], b["records"] / b["lines"]
    met = all(r[1]["records"] / r[1]["lines"] <= PER_LINE_TARGET for r in results.values())
    bench_row(f"records per line, worst kind {name(worst)}: {p_after:.3f}", f"before: {p_before:.3f}",
              f"{p_after / p_before:.3f}", f"at most {PER_LINE_TARGET} in every kind", met)

    worst = max(results, key=lambda k: results[k][1]["uncovered"] - results[k][0]["uncovered"])
    b, a = results[worst]
    u_after, u_before = share(a["uncovered"], a["samples"]), share(b["uncovered"], b["samples"])
    met = all(r[1]["uncovered"] <= r[0]["uncovered"] for r in results.values())
    bench_row(f"uncovered share, most grown kind {name(worst)}: {u_after:.4%}", f"before: {u_before:.4%}",
              f"{share(u_after, u_before) if u_before else 1.0:.3f}", "no growth in any kind", met)
    return 0


if __name__ == "__main__":
    sys.exit(main())

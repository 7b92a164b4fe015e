"""Runs every benchmark under bench/ and prints one table of their targets.

Each benchmark prints lines `BENCH <name> | <figure> | <baseline> | <ratio> | <target> | met|not met`;
everything else it prints goes to this script's stderr. Extra arguments (e.g. --quick) are passed on.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = ("benchmark", "figure", "baseline", "ratio", "target", "met")


def run(script, extra):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    proc = subprocess.run([sys.executable, script, *extra], env=env, capture_output=True, text=True)
    sys.stderr.write(proc.stderr)
    rows = []
    for line in proc.stdout.splitlines():
        if line.startswith("BENCH "):
            rows.append([c.strip() for c in line[len("BENCH "):].split("|")])
        else:
            sys.stderr.write(line + "\n")
    if proc.returncode != 0:
        name = os.path.splitext(os.path.basename(script))[0]
        rows.append([name, "failed", "", "", f"exit code {proc.returncode}", "not met"])
    return rows


def main(argv):
    scripts = sorted(
        os.path.join(HERE, f) for f in os.listdir(HERE)
        if f.endswith(".py") and f != os.path.basename(__file__) and not f.startswith("_")
    )
    rows = []
    for script in scripts:
        print(f"running {os.path.basename(script)} ...", file=sys.stderr, flush=True)
        rows.extend(run(script, argv))
    rows = [r + [""] * (len(COLUMNS) - len(r)) for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(COLUMNS, *rows)]
    fmt = "  ".join(f"{{:<{w}}}" for w in widths)
    print(fmt.format(*COLUMNS))
    print(fmt.format(*("-" * w for w in widths)))
    for r in rows:
        print(fmt.format(*r[: len(COLUMNS)]))
    return 0 if all(r[5] == "met" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Ctrl-C in a child process. The child's script calls `report(call, state)` for each call that
should be stopped: it prints "go", runs the call and prints how it ended. The parent answers each
"go" with SIGINT after a moment, so the signal lands while the call is running (every call given
runs for many seconds unless stopped)."""

import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PRELUDE = '''
import pickle

def report(call, state):
    """'stopped unchanged', 'stopped changed' (state() differs afterwards) or 'finished'."""
    before = pickle.dumps(state())
    print("go", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("stopped", "unchanged" if pickle.dumps(state()) == before else "changed", flush=True)
    else:
        print("finished", flush=True)
'''


def outcomes(script, calls, wait=0.2):
    """The outcome line of each of the script's `calls` reported calls."""
    env = dict(os.environ, PYTHONPATH=ROOT, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + script], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    got = []
    try:
        for _ in range(calls):
            line = child.stdout.readline()
            if line != "go\n":
                return got + [line.strip() + child.stderr.read()]
            time.sleep(wait)
            child.send_signal(signal.SIGINT)
            got.append(child.stdout.readline().strip())
    finally:
        child.kill()
        child.communicate()
    return got

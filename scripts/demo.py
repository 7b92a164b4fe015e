"""Entry point of `make demo` (see demo/run.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo.run import main  # noqa: E402
from demo.threads import single_interop_thread  # noqa: E402

if __name__ == "__main__":
    single_interop_thread()
    main(sys.argv[1:])

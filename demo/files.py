"""Atomic, durable output files: written beside their target, flushed to disk, then renamed over it."""

from __future__ import annotations

import json
import os


def replace_atomically(path: str, write) -> None:
    """Calls write(tmp_path), syncs what it wrote and renames it to `path`; no partial file stays."""
    root, ext = os.path.splitext(path)
    tmp = f"{root}.part{ext}"  # keeps the extension: some writers pick their format by it
    try:
        write(tmp)
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def save_json(obj, path: str) -> None:
    def write(tmp):
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(obj, f, indent=2)
            f.write("\n")

    replace_atomically(path, write)

import importlib
import subprocess
import sys
import textwrap

import pytest

MODULES = [
    "tavrel_morlan.models.denoising",
    "tavrel_morlan.models.morlan_model",
    "tavrel_morlan.losses.heatmap",
    "tavrel_morlan.losses.criterion",
    "tavrel_morlan.infer.stitch",
    "tavrel_morlan.infer.tilerun",
    "tavrel_morlan.data.morlan_lines",
    "tavrel_morlan.infer.writers.polyjson",
    "tavrel_morlan.evaluation.polyeval",
    "tavrel_morlan.evaluation.rastereval",
    "tavrel_morlan.geometry",
]


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_as_an_extension(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name
    assert mod.__file__.endswith(".so")


def test_package_import_loads_no_submodule():
    code = "import sys, tavrel_morlan; print(tavrel_morlan.__version__, [m for m in sys.modules if m.startswith('tavrel_morlan.')])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out[1:] == ["[]"]


@pytest.mark.parametrize("module, source, name", [
    ("tavrel_morlan.models.morlan_model", "tavrel_morlan.models.denoising", "build_dn_attn_mask"),
    ("tavrel_morlan.infer.stitch", "tavrel_morlan.geometry", "coverage"),
    ("tavrel_morlan.evaluation.rastereval", "tavrel_morlan.evaluation.polyeval", "as_gt"),
])
def test_a_missing_outside_name_fails_the_import_with_its_name(module, source, name):
    code = textwrap.dedent(f"""
        import importlib
        src = importlib.import_module({source!r})
        delattr(src, {name!r})
        try:
            importlib.import_module({module!r})
        except ImportError as e:
            print("ImportError:", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout
    assert out.startswith("ImportError:") and name in out, out


def test_only_a_missing_name_counts_as_replaced():
    # A module attribute whose lookup fails for another reason (here once, as a flaky import hook
    # might) reaches the caller; it is not taken for a deleted name and routed around.
    code = textwrap.dedent("""
        import types
        import numpy as np
        from tavrel_morlan.evaluation import polyeval as pe

        original = pe.resample_dense
        calls = []

        def flaky(self):
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("lookup failed")
            return original

        pe.__class__ = type("Flaky", (types.ModuleType,), {"resample_dense": property(flaky)})
        try:
            pe.dense_stack([np.array([[0.0, 0.0], [1.0, 0.0]])], 3)
        except RuntimeError as e:
            print("raised:", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "raised: lookup failed", out.stdout + out.stderr

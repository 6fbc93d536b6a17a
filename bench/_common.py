"""What the benchmarks share: the module built by `make build` on the path, the test hooks switch,
the machine line of their reports and medians with their spread. Import this before nuvro_agents."""

import os
import platform
import sys
from pathlib import Path

# NUVRO_BENCH_MODULE_DIR measures another build (e.g. a copy of main's, for before/after figures).
sys.path.insert(0, os.environ.get("NUVRO_BENCH_MODULE_DIR")
                or str(Path(__file__).resolve().parent.parent / "build" / "dev" / "python"))


def with_test_hooks():
    """Asks for the `_test_*` functions; only an import after this call has them."""
    os.environ["NUVRO_AGENTS_TEST_HOOKS"] = "1"


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def spread(samples):
    """Median and the range around it, as "median (min-max)" of the samples."""
    import statistics
    return statistics.median(samples), min(samples), max(samples)


def fmt(samples, width=8):
    m, lo, hi = spread(samples)
    return f"{m:{width}.2f} ({lo:.2f}-{hi:.2f})"

"""What the benchmarks share: the module built by `make build` on the path (the dev build, which
carries the `_test_*` seams), the machine line of their reports and medians with their spread.
Import this before nuvro_agents."""

import os
import platform
import statistics
import sys
from pathlib import Path

# NUVRO_BENCH_MODULE_DIR measures another build (e.g. a copy of main's, for before/after figures).
sys.path.insert(0, os.environ.get("NUVRO_BENCH_MODULE_DIR")
                or str(Path(__file__).resolve().parent.parent / "build" / "dev" / "python"))


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fmt(samples, width=8):
    """The median of the samples and their range: "median (min-max)"."""
    return f"{statistics.median(samples):{width}.2f} ({min(samples):.2f}-{max(samples):.2f})"

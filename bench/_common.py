"""What the benchmarks share: the module built by `make build` on the path (the dev build, which
carries the `_test_*` seams) and the machine line of their reports. Import this before
nuvro_agents."""

import platform
import statistics
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "build" / "dev" / "python"))


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def medians_us(cases, number=5000, repeat=15):
    """Median time per call of each case; the cases take turns so that load drifting on the machine
    touches them alike."""
    samples = {name: [] for name, _ in cases}
    for _ in range(repeat):
        for name, fn in cases:
            samples[name].append(timeit.timeit(fn, number=number) / number * 1e6)
    return {name: statistics.median(v) for name, v in samples.items()}

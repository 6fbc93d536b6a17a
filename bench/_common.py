"""What the benchmarks share: the module built by `make build` on the path (the dev build, which
carries the `_test_*` seams) and the machine line of their reports. Import this before
nuvro_agents."""

import platform
import sys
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

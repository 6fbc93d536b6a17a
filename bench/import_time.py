"""Import time of nuvro_agents._native (run by hand: PYTHONPATH=build/dev/python python3 bench/import_time.py)."""

import statistics
import subprocess
import sys

CODE = "import time; t=time.perf_counter(); import nuvro_agents._native; print(time.perf_counter()-t)"

runs = [float(subprocess.check_output([sys.executable, "-c", CODE])) * 1000 for _ in range(15)]
print(f"import nuvro_agents._native: median {statistics.median(runs):.2f} ms "
      f"(min {min(runs):.2f}, max {max(runs):.2f}, {len(runs)} runs)")

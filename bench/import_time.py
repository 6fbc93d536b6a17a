"""Import time of nuvro_agents._native and the resident memory after it, over 15 fresh processes
(run by hand: python3 bench/import_time.py; the child interpreters import the build _common.py
names, as every benchmark here does). The time is the one `python -X importtime` reports for the
module (its cumulative column)."""

import statistics
import subprocess
import sys

from _common import MODULE_DIR, child_env, load_average

CODE = ("import nuvro_agents._native\n"
        "print(next(l for l in open('/proc/self/status') if l.startswith('VmRSS')).split()[1])")


def one():
    r = subprocess.run([sys.executable, "-X", "importtime", "-c", CODE], capture_output=True, text=True,
                       check=True, env=child_env())
    us = next(int(line.split("|")[1]) for line in r.stderr.splitlines()
              if line.split("|")[-1].strip() == "nuvro_agents._native")
    return us / 1000, int(r.stdout.split()[0]) / 1024


runs = [one() for _ in range(15)]
ms = [t for t, _ in runs]
rss = [m for _, m in runs]
print(f"module from {MODULE_DIR}  {load_average()}")
print(f"import nuvro_agents._native: median {statistics.median(ms):.2f} ms "
      f"(min {min(ms):.2f}, max {max(ms):.2f}, {len(ms)} runs); resident after import {statistics.median(rss):.1f} MiB")

"""Import time of nuvro_agents._native and the resident memory after it, over 15 fresh processes
(run by hand: python3 bench/import_time.py; the child interpreters import the build _common.py
names, as every benchmark here does). The times are the ones `python -X importtime` reports (its
cumulative column): for the module, and for the package around it, whose `__init__` enters the
submodules under their dotted names."""

import statistics
import subprocess
import sys

from _common import MODULE_DIR, child_env, load_average

CODE = ("import nuvro_agents._native\n"
        "print(next(l for l in open('/proc/self/status') if l.startswith('VmRSS')).split()[1])")


def one():
    r = subprocess.run([sys.executable, "-X", "importtime", "-c", CODE], capture_output=True, text=True,
                       check=True, env=child_env())
    cumulative = {}
    for line in r.stderr.splitlines()[1:]:  # below the header line
        cumulative.setdefault(line.split("|")[-1].strip(), int(line.split("|")[1]))  # the first, innermost
    return (cumulative["nuvro_agents._native"] / 1000, cumulative["nuvro_agents"] / 1000,
            int(r.stdout.split()[0]) / 1024)


runs = [one() for _ in range(15)]
rss = [m for *_, m in runs]
print(f"module from {MODULE_DIR}  {load_average()}")
for i, what in enumerate(["nuvro_agents._native", "nuvro_agents (the package, with the module)"]):
    ms = [run[i] for run in runs]
    print(f"import {what}: median {statistics.median(ms):.2f} ms (min {min(ms):.2f}, max {max(ms):.2f}, "
          f"{len(ms)} runs)")
print(f"resident after import {statistics.median(rss):.1f} MiB")

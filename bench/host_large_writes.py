"""Host file writers over one large object: `write_checkpoint`, `cache_artifact` and
`scaffold_cron` of a dict of N keys, beside the standard library writing the same dict as sorted,
indented JSON (`json.dumps(sort_keys=True, indent=2)`, then the file replaced), for N from 10,000
to 80,000. Time that grows by the ratio of N is linear; by its square, quadratic.

  python3 bench/host_large_writes.py
  NUVRO_BENCH_MODULE_DIR=/path/to/other/build/python python3 bench/host_large_writes.py
"""

import json
import os
import tempfile
import time

import _common
from nuvro_agents._native import host

SIZES = (10_000, 20_000, 40_000, 60_000, 80_000)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def peer_write(folder, value):
    path = os.path.join(folder, "peer.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(json.dumps(value, sort_keys=True, indent=2))
    os.replace(path + ".tmp", path)


def main():
    print(_common.cpu_model(), _common.load_average())
    print(f"{'keys':>7} {'write_checkpoint':>17} {'cache_artifact':>15} {'scaffold_cron':>14} {'json.dumps':>11}  (s)")
    with tempfile.TemporaryDirectory() as d:
        paths = host.AgentPaths(d, "a")
        hp = host.HostPaths(d)
        crons = os.path.join(d, "crons")
        for n in SIZES:
            value = {f"key{i:06}": i for i in range(n)}
            cases = [lambda: host.write_checkpoint(paths, "main", value),
                     lambda: host.cache_artifact(hp, "skill", "s", "1", value),
                     lambda: host.scaffold_cron(crons, "c", "every:1m", value),
                     lambda: peer_write(d, value)]
            rounds = [[timed(c) for c in cases] for _ in range(3)]  # interleaved
            medians = [sorted(r[i] for r in rounds)[1] for i in range(len(cases))]
            print(f"{n:>7} {medians[0]:>17.3f} {medians[1]:>15.3f} {medians[2]:>14.3f} {medians[3]:>11.3f}")


if __name__ == "__main__":
    main()

"""Flat vector search speed, one query at a time from Python, all on one thread. Run by hand:

    pip install --target /tmp/peers numpy faiss-cpu
    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 PYTHONPATH=/tmp/peers python3 bench/vectors.py [n] [dim] [queries]

Each contender runs its queries in turn, five rounds; the median round is reported, against this
machine's single-thread read bandwidth measured in the same run (a query reads n*d*4 bytes).
Bytes per vector are the growth of the resident set while the index fills.
"""
import _common  # noqa: F401  (puts the dev build on the path)

import asyncio
import statistics
import sys
import time

import numpy as np

from nuvro_agents._native import embed as e
from nuvro_agents._native import memory as m

ROUNDS = 5


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    nq = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, d), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    qs = x[rng.integers(0, n, nq)] + 0.01
    payload = n * d * 4
    print(f"{_common.cpu_model()}; {n} x {d} f32, k = 10, {nq} queries per round, median of {ROUNDS} rounds")

    loop = asyncio.new_event_loop()
    ix = e.in_memory_ann_index(d)
    rows = x.tolist()

    async def fill():
        for i, row in enumerate(rows):
            await ix.upsert(i, row)
    before = rss_bytes()
    loop.run_until_complete(fill())
    per_vector = (rss_bytes() - before) / n

    store = m.in_memory_long_store()
    ns = m.Namespace(["bench"])

    async def fill_store():
        for i, row in enumerate(rows):
            await store.put(ns, str(i), i, row)
    loop.run_until_complete(fill_store())
    del rows

    lists = [q.tolist() for q in qs]

    def bandwidth():
        for _ in range(nq):
            float(x.sum(dtype=np.float32))

    def ann():
        async def go():
            return [await ix.search(q, 10) for q in lists]
        return loop.run_until_complete(go())

    def long_store():
        async def go():
            return [await store.search(ns, 10, q) for q in lists]
        return loop.run_until_complete(go())

    def numpy_():
        for q in qs:
            s = x @ q
            top = np.argpartition(-s, 10)[:10]
            top[np.argsort(-s[top])]

    cases = [("bandwidth", bandwidth), ("AnnIndex", ann), ("LongStore", long_store), ("numpy", numpy_)]
    try:
        import faiss
        faiss.omp_set_num_threads(1)
        flat = faiss.IndexFlatIP(d)
        flat.add(x)
        cases.append(("faiss", lambda: [flat.search(q[None, :], 10) for q in qs]))
    except ImportError:
        print("faiss not installed")

    rounds = {name: [] for name, _ in cases}
    for _ in range(ROUNDS):
        for name, fn in cases:
            t = time.perf_counter()
            fn()
            rounds[name].append((time.perf_counter() - t) / nq)
    per = {name: statistics.median(v) for name, v in rounds.items()}
    bound = per["bandwidth"]
    print(f"read bandwidth {payload / bound / 1e9:.2f} GB/s -> {1e3 * bound:.2f} ms per pass")
    for name, _ in cases[1:]:
        lo, hi = min(rounds[name]) * 1e3, max(rounds[name]) * 1e3
        print(f"{name:10s} {1e3 * per[name]:8.2f} ms/query  {payload / per[name] / 1e9:6.2f} GB/s  "
              f"{per[name] / bound:5.2f}x bandwidth bound  ({lo:.2f}-{hi:.2f})")
    for peer in ("faiss", "numpy"):
        if peer in per:
            print(f"AnnIndex / {peer}: {per['AnnIndex'] / per[peer]:.2f}x")
    print(f"AnnIndex bytes per vector: {per_vector:.0f} (payload {d * 4})")

    ours = ann()
    if "faiss" in per:
        theirs = [flat.search(q[None, :], 10)[1][0].tolist() for q in qs]
        same = sum([h[0] for h in a] == b for a, b in zip(ours, theirs))
        print(f"top-10 ids equal to faiss on {same} of {nq} queries")
    print("top-1 ids of the first queries:", [h[0][0] for h in ours[:5]])


if __name__ == "__main__":
    main()

"""Flat vector search speed, one query at a time from Python, all on one thread. Run by hand:

    pip install --target /tmp/peers numpy faiss-cpu
    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/dev/python:/tmp/peers python3 bench/vectors.py [n] [dim] [queries]

Reports each search against this machine's single-thread read bandwidth (a query reads n*d*4 bytes).
"""
import asyncio
import sys
import time

import numpy as np

from nuvro_agents._native import embed as e


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    nq = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, d), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    qs = x[rng.integers(0, n, nq)] + 0.01
    payload = n * d * 4

    t = time.perf_counter()
    for _ in range(5):
        float(x.sum(dtype=np.float32))
    bw = 5 * payload / (time.perf_counter() - t)
    print(f"read bandwidth {bw / 1e9:.2f} GB/s -> {1e3 * payload / bw:.2f} ms per pass")

    def report(label, dt):
        per = dt / nq
        print(f"{label:10s} {1e3 * per:8.2f} ms/query  {payload / per / 1e9:6.2f} GB/s  {per * bw / payload:5.2f}x bandwidth bound")

    loop = asyncio.new_event_loop()
    ix = e.in_memory_ann_index(d)

    async def fill():
        for i in range(n):
            await ix.upsert(i, x[i].tolist())
    loop.run_until_complete(fill())

    async def search(q):
        return await ix.search(q, 10)
    lists = [q.tolist() for q in qs]
    t = time.perf_counter()
    ours = [loop.run_until_complete(search(q)) for q in lists]
    report("AnnIndex", time.perf_counter() - t)

    t = time.perf_counter()
    for q in qs:
        s = x @ q
        top = np.argpartition(-s, 10)[:10]
        top[np.argsort(-s[top])]
    report("numpy", time.perf_counter() - t)

    try:
        import faiss
        faiss.omp_set_num_threads(1)
        flat = faiss.IndexFlatIP(d)
        flat.add(x)
        t = time.perf_counter()
        for q in qs:
            flat.search(q[None, :], 10)
        report("faiss", time.perf_counter() - t)
    except ImportError:
        print("faiss not installed")
    print("top-1 ids of the first queries:", [h[0][0] for h in ours[:5]])


if __name__ == "__main__":
    main()

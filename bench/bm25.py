"""BM25 search speed against peers, one query at a time from Python. Run by hand:

    pip install --target /tmp/peers bm25s rank_bm25
    PYTHONPATH=build/dev/python:/tmp/peers python3 bench/bm25.py [n_docs] [n_queries]

Corpus: seeded Zipf-distributed ASCII words. bm25s ("lucene", k1 1.5, b 0.75) is indexed from the
same tokens; its scores differ from ours by a constant factor, so top-10 ids are compared and the
differences counted. rank_bm25 is timed only (its idf differs); its top 10 are picked with numpy's
partial sort, as ours and bm25s pick theirs natively, so no side pays for a Python sort of all scores.
The searches take turns over ROUNDS rounds; each ratio is shown as its median (min, max) over them.
"""
import asyncio
import random
import sys
import time

from _common import load_average, spread

from nuvro_agents._native import retriever as r

ROUNDS = 3


def corpus(n_docs, n_queries, seed=42, vocab=50000):
    rng = random.Random(seed)
    words = ["w%d" % i for i in range(vocab)]
    weights = [1.0 / (i + 1) for i in range(vocab)]
    docs = [" ".join(rng.choices(words, weights, k=rng.randint(5, 40))) for _ in range(n_docs)]
    queries = [" ".join(rng.choices(words, weights, k=rng.randint(1, 5))) for _ in range(n_queries)]
    return docs, queries


def timed(label, fn, queries):
    t = time.perf_counter()
    out = [fn(q) for q in queries]
    dt = time.perf_counter() - t
    print(f"{label:12s} {dt:8.3f} s  {1e3 * dt / len(queries):8.3f} ms/query")
    return out, dt


def top10(np, scores):
    """The ids of the 10 best scores, best first, by a partial sort."""
    k = min(10, len(scores))
    best = np.argpartition(-scores, k - 1)[:k]
    return best[np.argsort(-scores[best], kind="stable")].tolist()


def main():
    n_docs = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    n_queries = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    docs, queries = corpus(n_docs, n_queries)
    t = time.perf_counter()
    ours = r.bm25_retriever([r.Document(str(i), d) for i, d in enumerate(docs)], top_k=10)
    print(f"index ours   {time.perf_counter() - t:8.3f} s")

    loop = asyncio.new_event_loop()

    def ours_search(q):
        async def go():
            return await ours.retrieve(q)
        return [(int(d.id), d.score) for d in loop.run_until_complete(go())]

    print(load_average())
    tokens = [d.split() for d in docs]
    peers = {}
    try:
        import bm25s
        import numpy as np
        t = time.perf_counter()
        m = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
        vocab = {}
        ids = [[vocab.setdefault(w, len(vocab)) for w in ts] for ts in tokens]
        m.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
        print(f"index bm25s  {time.perf_counter() - t:8.3f} s")

        def bm25s_search(q):
            qt = [w for w in q.split() if w in vocab]
            if not qt:
                return []
            res, sc = m.retrieve([qt], k=10, show_progress=False, n_threads=1)
            return [(int(i), float(s)) for i, s in zip(res[0], sc[0]) if s > 0]

        peers["bm25s"] = (bm25s_search, queries)
    except ImportError:
        print("bm25s not installed")
    few = queries[: max(1, len(queries) // 20)]
    try:
        import numpy as np
        from rank_bm25 import BM25Okapi
        okapi = BM25Okapi(tokens, k1=1.5, b=0.75)

        def okapi_search(q):
            return top10(np, okapi.get_scores(q.split()))

        peers["rank_bm25"] = (okapi_search, few)
    except ImportError:
        print("rank_bm25 not installed")

    ratios = {name: [] for name in peers}
    results = {}
    for rnd in range(ROUNDS):
        print(f"round {rnd + 1}")
        results["ours"], t_ours = timed("ours", ours_search, queries)
        for name, (search, qs) in peers.items():
            results[name], t_peer = timed(name, search, qs)
            if qs is not queries:
                _, t_ours_same = timed("ours (same)", ours_search, qs)
            else:
                t_ours_same = t_ours
            ratios[name].append(t_peer / t_ours_same)

    if "bm25s" in results:
        differ = ties = 0
        for a, b in zip(results["ours"], results["bm25s"]):
            if [i for i, _ in a] == [i for i, _ in b]:
                continue
            # Same scores (ours are 2.5x, up to last bits) in the same order: only ties differ.
            if len(a) == len(b) and all(abs(x / 2.5 - y) <= 1e-5 * max(y, 1e-9) for (_, x), (_, y) in zip(a, b)):
                ties += 1
            else:
                differ += 1
        print(f"top-10 against bm25s differing only across ties or last bits: {ties}; otherwise: {differ}")
    for name, rs in ratios.items():
        print(f"{name}/ours time ratio {spread(rs)}  ({load_average()})")


if __name__ == "__main__":
    main()

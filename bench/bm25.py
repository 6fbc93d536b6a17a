"""BM25 search speed against peers, one query at a time from Python. Run by hand:

    pip install --target /tmp/peers bm25s rank_bm25
    PYTHONPATH=build/dev/python:/tmp/peers python3 bench/bm25.py [n_docs] [n_queries]

Corpus: seeded Zipf-distributed ASCII words. bm25s ("lucene", k1 1.5, b 0.75) is indexed from the
same tokens; its scores differ from ours by a constant factor, so top-10 ids are compared and the
differences counted. rank_bm25 is timed only (its idf differs).
"""
import asyncio
import random
import sys
import time

from nuvro_agents._native import retriever as r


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

    results = {}
    results["ours"], t_ours = timed("ours", ours_search, queries)
    tokens = [d.split() for d in docs]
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

        results["bm25s"], t_bm25s = timed("bm25s", bm25s_search, queries)
        differ = ties = 0
        for a, b in zip(results["ours"], results["bm25s"]):
            if [i for i, _ in a] == [i for i, _ in b]:
                continue
            # Same scores (ours are 2.5x, up to last bits) in the same order: only ties differ.
            if len(a) == len(b) and all(abs(x / 2.5 - y) <= 1e-5 * max(y, 1e-9) for (_, x), (_, y) in zip(a, b)):
                ties += 1
            else:
                differ += 1
        print(f"bm25s/ours time ratio {t_bm25s / t_ours:.2f}; top-10 differing only across ties or last bits: "
              f"{ties}; otherwise: {differ}")
    except ImportError:
        print("bm25s not installed")
    try:
        from rank_bm25 import BM25Okapi
        okapi = BM25Okapi(tokens, k1=1.5, b=0.75)
        few = queries[: max(1, len(queries) // 20)]

        def okapi_search(q):
            s = okapi.get_scores(q.split())
            return sorted(range(len(s)), key=lambda i: -s[i])[:10]

        _, t_ok = timed("rank_bm25", okapi_search, few)
        _, t_ours_few = timed("ours (same)", ours_search, few)
        print(f"rank_bm25/ours time ratio {t_ok / t_ours_few:.1f}")
    except ImportError:
        print("rank_bm25 not installed")


if __name__ == "__main__":
    main()

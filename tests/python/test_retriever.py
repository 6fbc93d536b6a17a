import asyncio
import math

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import callable as cl
from nuvro_agents._native import embed as e
from nuvro_agents._native import guest as g
from nuvro_agents._native import memory as mem
from nuvro_agents._native import retriever as r

D = r.Document
AgentError = n.errors.AgentError


@pytest.fixture
def registry(empty_registry):
    return g


def corpus():
    return r.bm25_retriever([D("d1", "apple banana"), D("d2", "Apple, apple; cherry!"), D("d3", "banana split")])


def hits(docs):
    return [(d.id, d.score) for d in docs]


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def fixed(key, docs):
    """A guest retriever answering every query with `docs` (dicts), recording the queries."""
    seen = []

    class Fixed:
        def retrieve(self, query):
            seen.append(query)
            return [dict(d) for d in docs(query)] if callable(docs) else [dict(d) for d in docs]

    g.register_retriever_factory(key, Fixed())
    return r.retriever_from_factory(key), seen


# ---- BM25 ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("query, expected", [
    ("apple", [("d2", 0.61495805), ("d1", 0.50229394)]),
    ("banana", [("d1", 0.50229394), ("d3", 0.50229394)]),
    ("APPLE.", [("d2", 0.61495805), ("d1", 0.50229394)]),
    ("app", []),
    ("grape", []),
    ("?!", []),
    ("", []),
])
def test_bm25_scores_in_single_precision_ties_in_corpus_order(query, expected, arun):
    got = hits(arun(lambda: corpus().retrieve(query)))
    assert [i for i, _ in got] == [i for i, _ in expected]
    assert [s for _, s in got] == [f32(s) for _, s in expected]


# documents: whether a search is done before the call returns (a short walk, run on the loop's thread)
@pytest.mark.parametrize("documents, at_once", [(3, True), (10_001, False)])
def test_a_bm25_search_of_a_small_corpus_is_done_at_once_with_the_hits_a_large_one_gives_later(documents, at_once,
                                                                                             until_at_once):
    texts = ["apple banana", "Apple, apple; cherry!", "banana split"] + ["plum"] * (documents - 3)
    b = r.bm25_retriever([D(f"d{i + 1}", t) for i, t in enumerate(texts)])

    async def main():
        fut = b.retrieve("apple")
        return fut.done(), [d.id for d in await fut]

    assert until_at_once(lambda: asyncio.run(main()), at_once) == (at_once, ["d2", "d1"])


def test_bm25_counts_each_repeated_query_token_and_keeps_documents_whole(arun):
    once = hits(arun(lambda: corpus().retrieve("apple")))
    twice = hits(arun(lambda: corpus().retrieve("apple apple")))
    assert [(i, f32(2 * s)) for i, s in once] == twice
    b = r.bm25_retriever([D("x", "same text", {"k": [1]}, 0.3), D("x", "same text"), D("e", "")])
    docs = arun(lambda: b.retrieve("same"))
    assert [d.id for d in docs] == ["x", "x"]
    assert docs[0].metadata == {"k": [1]} and docs[0].text == "same text"


@pytest.mark.parametrize("top_k, n", [(0, 0), (1, 1), (50, 2)])
def test_bm25_top_k_cuts_the_ranking(top_k, n, arun):
    b = r.bm25_retriever([D("d1", "apple"), D("d2", "apple pie")], top_k=top_k)
    assert len(arun(lambda: b.retrieve("apple"))) == n
    assert arun(lambda: r.bm25_retriever([], top_k=top_k).retrieve("apple")) == []


@pytest.mark.parametrize("query", ["w0", "w0 w1", "w1 w0 w1", "w2 w3 w0", "w7", "w0 zz"])
@pytest.mark.parametrize("top_k", [1, 3, 10])
def test_bm25_top_k_is_the_head_of_the_whole_ranking_ties_included(query, top_k, arun):
    import random
    rng = random.Random(5)
    words = [f"w{i}" for i in range(8)]
    # Copies of a few short texts tie exactly; the texts with more repeats come late.
    texts = [rng.choice(["w0 w1", "w1 w0 w2", "w3"]) if i % 3 else
             " ".join(rng.choices(words, [8, 4, 2, 2, 1, 1, 1, 1], k=rng.randint(1, 3 + i // 60))) for i in range(600)]
    docs = [D(str(i), t) for i, t in enumerate(texts)]
    whole = hits(arun(lambda: r.bm25_retriever(docs, top_k=len(docs)).retrieve(query)))
    assert hits(arun(lambda: r.bm25_retriever(docs, top_k=top_k).retrieve(query))) == whole[:top_k]


def test_bm25_tokenizes_unicode_lowercase_and_cuts_at_non_alphanumerics(arun):
    b = r.bm25_retriever([D(t, t) for t in ["don", "t", "stop", "me", "now", "2nd", "ΟΔΟΣ", "½"]], top_k=20)
    got = [d.id for d in arun(lambda: b.retrieve("Don't stop-me_now, 2nd!"))]
    assert sorted(got) == sorted(["don", "t", "stop", "me", "now", "2nd"])
    # Final sigma: the capital at a word's end lower-cases to ς, elsewhere to σ.
    assert [d.id for d in arun(lambda: b.retrieve("\u03bf\u03b4\u03bf\u03c3"))] == []
    assert [d.id for d in arun(lambda: b.retrieve("\u03bf\u03b4\u03bf\u03c2"))] == ["ΟΔΟΣ"]
    assert [d.id for d in arun(lambda: b.retrieve("½"))] == ["½"]


@pytest.mark.parametrize("kwargs", [{"k1": "x"}, {"b": None}])
def test_bm25_converts_unused_constants(kwargs):
    with pytest.raises(TypeError):
        r.bm25_retriever([], **kwargs)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        r.bm25_retriever("abc")
    assert r.bm25_retriever([], k1=9.0, b=0.0) is not None


# ---- vector ---------------------------------------------------------------------------------------

def test_vector_retriever_reads_store_items_as_documents(arun):
    store = mem.in_memory_long_store()
    emb = e.mock_embedder(8)
    ns = mem.Namespace.from_parts(["docs"])

    async def main():
        for key, value in [("a", {"text": "alpha", "metadata": {"n": 1}}), ("s", "hello"), ("n", {"text": 42})]:
            await store.put(ns, key, value, await emb.embed(str(value)))
        return (await r.vector_retriever(store, emb, ns, 5).retrieve("alpha"),
                await r.vector_retriever(store, emb, ns, 0).retrieve("alpha"),
                await r.vector_retriever(store, emb, mem.Namespace.from_parts(["none"]), 5).retrieve("x"))

    docs, none, empty = arun(main())
    by_id = {d.id: d for d in docs}
    assert (by_id["a"].text, by_id["a"].metadata) == ("alpha", {"text": "alpha", "metadata": {"n": 1}})
    assert (by_id["s"].text, by_id["s"].metadata) == ("", "hello")
    assert (by_id["n"].text, by_id["n"].metadata) == ("", {"text": 42})
    assert none == [] and empty == []


def test_a_failing_embedder_fails_the_retrieval_before_the_store(registry, arun):
    calls = []

    class Store:
        def search(self, *a):
            calls.append(a)
            return []

    class Emb:
        dim = 2

        def embed(self, text):
            raise ValueError("no vectors")

    g.register_long_store_factory("s", Store())
    g.register_embedder_factory("e", Emb())
    v = r.vector_retriever(mem.long_store_from_factory("s"), e.embedder_from_factory("e"),
                           mem.Namespace.from_parts([]), 3)
    with pytest.raises(AgentError, match="py embedder: ValueError: no vectors"):
        arun(lambda: v.retrieve("q"))
    assert calls == []


# ---- ensemble and multi-query ---------------------------------------------------------------------

def test_ensemble_fuses_reciprocal_ranks_keeping_the_first_members_copy(registry, arun):
    a, _ = fixed("a", [{"id": "x", "text": "from a", "score": 9}, {"id": "y", "text": "ya"}])
    b, _ = fixed("b", [{"id": "y", "text": "yb"}, {"id": "x", "text": "from b", "metadata": {"m": 1}}, {"id": "z", "text": "z"}])
    same, _ = fixed("c", [{"id": "x", "text": "c"}])
    docs = arun(lambda: r.ensemble_retriever([a, b]).retrieve("q"))
    assert [(d.id, d.text, d.score) for d in docs] == [
        ("x", "from a", f32(f32(1 / 61) + f32(1 / 62))), ("y", "ya", f32(f32(1 / 62) + f32(1 / 61))), ("z", "z", f32(1 / 63))]
    assert docs[0].metadata is None
    assert [d.score for d in arun(lambda: r.ensemble_retriever([same, same]).retrieve("q"))] == [f32(2 / 61)]
    weighted = arun(lambda: r.ensemble_retriever([a, b], top_k=2, weights=[5.0, 0.1]).retrieve("q"))
    assert hits(weighted) == hits(docs[:2])
    assert arun(lambda: r.ensemble_retriever([]).retrieve("q")) == []
    assert arun(lambda: r.ensemble_retriever([a, b], top_k=0).retrieve("q")) == []
    with pytest.raises(TypeError):
        r.ensemble_retriever([a], weights=["heavy"])


def test_multi_query_keeps_each_id_once_with_its_best_score(registry, arun):
    scores = {"q": 0.2, "q variant0": 0.9, "q variant1": 0.5}
    base, seen = fixed("b", lambda q: [{"id": "d", "text": q, "score": scores.get(q, 0.1)},
                                       {"id": q, "text": q, "score": float("nan")}])
    docs = arun(lambda: r.multi_query_retriever(base).retrieve("q"))
    assert seen == ["q", "q variant0", "q variant1", "q variant2"]
    assert (docs[0].id, docs[0].text, docs[0].score) == ("d", "q", f32(0.9))
    assert [d.id for d in docs[1:]] == ["q", "q variant0", "q variant1", "q variant2"]
    assert all(math.isnan(d.score) for d in docs[1:])


@pytest.mark.parametrize("kwargs, queries", [
    ({"variants": []}, ["q"]),
    ({"variants": ["x", "y z"]}, ["q", "q x", "q y z"]),
    ({"n_queries": 0}, ["q", "q variant0"]),
    ({"n_queries": 2}, ["q", "q variant0", "q variant1"]),
])
def test_multi_query_asks_the_query_then_each_suffix(kwargs, queries, registry, arun):
    base, seen = fixed("b", [])
    arun(lambda: r.multi_query_retriever(base, **kwargs).retrieve("q"))
    assert seen == queries


def test_a_failing_member_fails_the_whole_retrieval_and_later_members_are_not_asked(registry, arun):
    class Flaky:
        def __init__(self):
            self.n = 0

        def retrieve(self, query):
            self.n += 1
            if self.n == 2:
                raise RuntimeError("second call")
            return [{"id": "a", "text": "a"}]

    g.register_retriever_factory("flaky", Flaky())
    later, seen = fixed("later", [])
    with pytest.raises(AgentError, match="py retriever: RuntimeError: second call"):
        arun(lambda: r.multi_query_retriever(r.retriever_from_factory("flaky")).retrieve("q"))
    g.register_retriever_factory("flaky2", Flaky())
    flaky = r.retriever_from_factory("flaky2")
    with pytest.raises(AgentError, match="second call"):
        arun(lambda: r.ensemble_retriever([flaky, flaky, later]).retrieve("q"))
    assert seen == []


# ---- self-query, parent-document -------------------------------------------------------------------

SELF_DOCS = [
    {"id": "ok", "text": "t", "metadata": {"author": "alice", "year": "2020"}},
    {"id": "num", "text": "t", "metadata": {"author": "alice", "year": 2020}},
    {"id": "null", "text": "t"},
    {"id": "list", "text": "t", "metadata": ["author:alice"]},
    {"id": "empty", "text": "t", "metadata": {}},
    {"id": "colon", "text": "t", "metadata": {"a": "b:c", "": ""}},
]


@pytest.mark.parametrize("query, asked, kept", [
    ("cats author:alice year:2020", "cats", ["ok"]),
    ("  cats \u2003 dogs ", "cats dogs", [d["id"] for d in SELF_DOCS]),
    ("author:alice", "", ["ok", "num"]),
    ("a:b:c :", "", ["colon"]),
    ("lang:en lang:fr", "", []),
])
def test_self_query_lifts_key_value_words_into_a_strict_filter(query, asked, kept, registry, arun):
    base, seen = fixed("b", SELF_DOCS)
    docs = arun(lambda: r.self_query_retriever(base).retrieve(query))
    assert seen == [asked]
    assert [d.id for d in docs] == kept


def test_parent_document_answers_each_parent_once_with_its_first_childs_score(registry, arun):
    child, _ = fixed("c", [{"id": "cq", "text": "", "score": 0.3}, {"id": "c2", "text": "", "score": 0.4},
                           {"id": "c1", "text": "", "score": 0.9}, {"id": "cq2", "text": "", "score": 0.1},
                           {"id": "orphan", "text": "", "score": 1.0}])
    p_old, p, q, lonely = D("p", "old parent"), D("p", "parent", {"k": 1}), D("q", "other"), D("l", "lonely")
    pd = r.parent_document_retriever(child, [(p_old, ["c2"]), (q, ["c1", "cq", "cq2"]), (p, ["c1"]), (lonely, [])])
    docs = arun(lambda: pd.retrieve("x"))
    assert [(d.id, d.text, d.score) for d in docs] == [("q", "other", f32(0.3)), ("p", "parent", f32(0.4))]
    assert docs[1].metadata == {"k": 1}


@pytest.mark.parametrize("mappings", ["ab", [(D("p", ""), ["c"], 3)], [[D("p", ""), ["c"]]], [(D("p", ""), "c")],
                                      [("p", ["c"])]])
def test_parent_document_mappings_must_be_pairs_of_a_document_and_child_ids(mappings, registry):
    child, _ = fixed("c", [])
    with pytest.raises(TypeError):
        r.parent_document_retriever(child, mappings)


# ---- time-weighted, compression, embeddings filter ---------------------------------------------

def test_time_weighted_decays_by_integer_ts_ms_and_resorts_nan_last(registry, arun):
    import time
    now = int(time.time() * 1000)
    day = now - 24 * 3600 * 1000
    base, _ = fixed("b", [
        {"id": "old", "text": "", "score": 1.0, "metadata": {"ts_ms": day}},
        {"id": "float", "text": "", "score": 0.5, "metadata": {"ts_ms": float(day)}},
        {"id": "str", "text": "", "score": 0.6, "metadata": {"ts_ms": str(day)}},
        {"id": "huge", "text": "", "score": 0.7, "metadata": {"ts_ms": 2 ** 64}},
        {"id": "future", "text": "", "score": 0.8, "metadata": {"ts_ms": now + 10 ** 9}},
        {"id": "nan", "text": "", "score": float("nan")},
        {"id": "none", "text": "", "score": 0.1},
    ])
    docs = arun(lambda: r.time_weighted_retriever(base).retrieve("q"))
    assert [d.id for d in docs] == ["future", "old", "huge", "str", "float", "none", "nan"]
    assert abs(docs[1].score - 0.78662789) < 1e-6
    assert [d.score for d in docs[2:6]] == [f32(0.7), f32(0.6), 0.5, f32(0.1)]
    rising = arun(lambda: r.time_weighted_retriever(base, decay_rate=-0.01).retrieve("q"))
    assert rising[0].id == "old" and rising[0].score > 1.0


def test_time_weighted_with_rate_zero_only_sorts_and_keeps_ties_in_base_order(registry, arun):
    base, _ = fixed("b", [{"id": i, "text": "", "score": s} for i, s in [("a", 0.1), ("b", 0.5), ("c", 0.1), ("d", 0.9)]])
    assert [d.id for d in arun(lambda: r.time_weighted_retriever(base, decay_rate=0.0).retrieve("q"))] == ["d", "b", "a", "c"]


@pytest.mark.parametrize("query, text, expected", [
    ("beta", "Alpha beta. Gamma delta. Beta again.", "Alpha beta. Beta again"),
    ("Cat", "Concatenated strings", "Concatenated strings"),
    ("dog", "no full stop here", None),
    ("?!", "anything. at all", None),
    ("ΣΊΣΥΦΟΣ", "ο σίσυφος. τέλος", "ο σίσυφος"),
])
def test_compression_keeps_the_sentences_holding_a_query_term(query, text, expected, registry, arun):
    base, _ = fixed("b", [{"id": "d", "text": text, "metadata": {"m": 1}, "score": 0.25}])
    docs = arun(lambda: r.contextual_compression_retriever(base).retrieve(query))
    if expected is None:
        assert docs == []
    else:
        assert [(d.id, d.text, d.metadata, d.score) for d in docs] == [("d", expected, {"m": 1}, 0.25)]


def test_embeddings_filter_embeds_the_query_first_and_keeps_similar_texts(registry, arun):
    order = []
    vectors = {"q": [1.0, 0.0], "same": [2.0, 0.0], "half": [0.5, math.sqrt(0.75)], "far": [0.0, 1.0],
               "short": [1.0], "zero": [0.0, 0.0], "nan": [float("nan"), 0.0]}

    class Emb:
        dim = 2

        def embed(self, text):
            order.append(("embed", text))
            return vectors[text]

    base, seen = fixed("b", [{"id": t, "text": t} for t in ["far", "same", "half", "short", "zero", "nan"]])
    g.register_embedder_factory("e", Emb())
    emb = e.embedder_from_factory("e")
    docs = arun(lambda: r.embeddings_filter(base, emb).retrieve("q"))
    assert order[0] == ("embed", "q") and len(order) == 7
    assert [d.id for d in docs] == ["same", "half"]
    assert docs[0].score == 1.0 and docs[1].score == pytest.approx(0.5, abs=1e-6)
    assert [d.id for d in arun(lambda: r.embeddings_filter(base, emb, threshold=0.0).retrieve("q"))] == [
        "far", "same", "half", "short", "zero"]
    assert arun(lambda: r.embeddings_filter(base, emb, threshold=1.5).retrieve("q")) == []


# ---- Python-backed retriever --------------------------------------------------------------------

class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Failing(dict):
    def __getitem__(self, key):
        raise LookupError(key)


def test_python_retriever_reads_documents_dicts_and_objects(registry, arun):
    doc = D("kept", "body", {"a": 1}, 0.5)
    items = [doc,
             {"id": "dict", "page_content": "pc", "text": "wins", "metadata": None, "score": None},
             Obj(id="obj", page_content="pc", metadata={"o": True}, score="not a number"),
             Failing(), ]
    items[3].id, items[3].text = "mixed", "from attr"
    Failing.id = property(lambda self: "mixed")
    Failing.text = property(lambda self: "from attr")
    Failing.score = 2

    class Ret:
        async def retrieve(self, query):
            return iter(items[:3] + [Failing()])

    g.register_retriever_factory("k", Ret())
    docs = arun(lambda: r.retriever_from_factory("k").retrieve("q"))
    assert [(d.id, d.text, d.metadata, d.score) for d in docs] == [
        ("kept", "body", {"a": 1}, 0.5), ("dict", "wins", None, 0.0), ("obj", "pc", {"o": True}, 0.0),
        ("mixed", "from attr", None, 2.0)]


@pytest.mark.parametrize("result, message", [
    (5, "py retriever result: TypeError"),
    ([{"text": "no id"}], "py retriever result: TypeError"),
    ([{"id": "a"}], "py retriever result: TypeError"),
    ([{"id": 1, "text": "t"}], "py retriever result: TypeError"),
    ([{"id": "a", "text": 3, "page_content": "p"}], "py retriever result: TypeError"),
    ([{"id": "a", "text": "t", "metadata": {1j}}], "py retriever result: TypeError"),
])
def test_python_retriever_unreadable_results_fail_whole(result, message, registry, arun):
    g.register_retriever_factory("k", Obj(retrieve=lambda q: result))
    with pytest.raises(AgentError, match=message):
        arun(lambda: r.retriever_from_factory("k").retrieve("q"))


def test_python_retriever_factory_is_called_once_and_failures_name_the_call(registry, arun):
    made = []

    class Ret:
        def __init__(self):
            made.append(self)

        def retrieve(self, query):
            return [{"id": query, "text": query}]

    g.register_retriever_factory("g", lambda: Ret())
    ret = r.retriever_from_factory("g")
    assert [d.id for d in arun(lambda: ret.retrieve("a"))] == ["a"]
    arun(lambda: ret.retrieve("b"))
    assert len(made) == 1
    with pytest.raises(KeyError):
        r.retriever_from_factory("missing")


def test_python_retriever_class_target_fails_with_the_call_prefix(registry, arun):
    # A class defining `retrieve` has the attribute, so it is used itself: the query binds to self.
    class Ret:
        def retrieve(self, query):
            return []

    g.register_retriever_factory("c", Ret)
    with pytest.raises(AgentError, match="^internal: py retriever: TypeError"):
        arun(lambda: r.retriever_from_factory("c").retrieve("q"))


# ---- surface ------------------------------------------------------------------------------------

def test_document_and_retriever_classes():
    d = D("a", "b")
    assert (d.metadata, d.score, d.text, d.page_content) == (None, 0.0, "b", "b")
    assert D("a", "b", score=0.1).score == 0.10000000149011612
    assert repr(D("a", "b", score=1)) == 'Document(id="a", page_content="b", score=1.000)'
    assert repr(D('q"', "b")) == 'Document(id="q\\"", page_content="b", score=0.000)'
    with pytest.raises(TypeError, match="No constructor defined for Retriever"):
        r.Retriever()
    assert repr(corpus()) == "Retriever(handle)"
    assert r.__all__ == ["Document", "Retriever", "vector_retriever", "bm25_retriever", "multi_query_retriever",
                         "contextual_compression_retriever", "parent_document_retriever", "ensemble_retriever",
                         "self_query_retriever", "time_weighted_retriever", "embeddings_filter",
                         "retriever_from_factory"]
    assert r.ensemble_retriever.__doc__.startswith("`EnsembleRetriever` using Reciprocal Rank Fusion (k=60)")
    assert r.Retriever.retrieve.__text_signature__ == "($self, query, ctx=None)"


def test_retrieve_reads_ctx_before_the_query(arun):
    with pytest.raises(ValueError, match="ctx must be a dict or None"):
        corpus().retrieve(5, ctx=[])
    with pytest.raises(TypeError, match="query"):
        corpus().retrieve(5)
    assert hits(arun(lambda: corpus().retrieve("apple", {"tokens": 5}))) == hits(arun(lambda: corpus().retrieve("apple")))


@pytest.mark.parametrize("given, query", [
    ("apple", "apple"), ({"query": "apple"}, "apple"), ({}, ""), ({"query": 3}, ""), ({"query": None}, ""),
    ({"query": ["apple"]}, ""), (None, ""), (True, ""), (1.5, ""), (["apple"], ""),
])
def test_as_callable_takes_a_string_or_query_member(given, query, registry, arun):
    ret, seen = fixed("b", [{"id": "i", "text": "t", "metadata": {"m": [1]}, "score": 0.5},
                            {"id": "n", "text": "u", "score": float("inf")}])
    c = ret.as_callable()
    assert isinstance(c, cl.Callable)
    out = arun(lambda: c.call(given))
    assert seen == [query]
    assert out == [{"id": "i", "metadata": {"m": [1]}, "page_content": "t", "score": 0.5, "text": "t"},
                   {"id": "n", "metadata": None, "page_content": "u", "score": None, "text": "u"}]
    assert list(out[0]) == ["id", "metadata", "page_content", "score", "text"]


def test_as_callable_passes_the_retrievers_error(registry, arun):
    g.register_retriever_factory("k", Obj(retrieve=lambda q: 1 / 0))
    with pytest.raises(AgentError, match="py retriever: ZeroDivisionError"):
        arun(lambda: r.retriever_from_factory("k").as_callable().call("q"))

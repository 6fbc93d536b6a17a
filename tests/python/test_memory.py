"""The `memory` submodule: stores, namespaces and store items, Python objects as stores, and the
memory strategies (driven through `strategy._test_retrieve` / `_test_store`)."""

import math

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import core
from nuvro_agents._native import guest as g
from nuvro_agents._native import memory as m
from nuvro_agents._native import strategy as s

AgentError = n.errors.AgentError
NS = core.MemoryNamespace


def item(id, ts, payload=None, ns=None):
    return core.MemoryItem(id, core.MemoryKind("episodic"), ns or NS.agent("a1"), payload, timestamp_ms=ts)


def test_the_submodule_lists_its_classes_then_its_functions():
    assert m.__all__ == ["MemoryStore", "LongStore", "Namespace", "StoreItem", "in_memory_store",
                         "memory_store_from_factory", "in_memory_long_store", "long_store_from_factory",
                         "recency_memory_strategy", "summarizing_memory_strategy", "chained_memory_strategy"]


@pytest.mark.parametrize("cls", [m.MemoryStore, m.LongStore, m.StoreItem])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


# ---- Namespace ---------------------------------------------------------------------------------


def test_namespace_parts_and_representation():
    ns = m.Namespace(["a", 'q"'])
    assert repr(ns) == 'Namespace(["a", "q\\""])'
    parts = ns.parts
    parts.append("x")
    assert ns.parts == ["a", 'q"'] and m.Namespace.from_parts(("", "b")).parts == ["", "b"]
    assert m.Namespace([]).parts == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        m.Namespace("ab")


# ---- the in-memory stores ----------------------------------------------------------------------


def test_memory_store_lists_one_namespace_newest_first(arun):
    store = m.in_memory_store()

    async def main():
        for it in [item("old", 1), item("t1", 5), item("team", 9, ns=NS.team("a1")), item("t2", 5), item("t1", 5)]:
            await store.put(it)
        return ([i.id for i in await store.list(NS.agent("a1"), 10)], [i.id for i in await store.list(NS.agent("a1"), 2)],
                await store.list(NS.agent("a1"), 0), len(await store.list(NS.agent("a1"), 2**64 - 1)))
    assert arun(main()) == (["t1", "t2", "t1", "old"], ["t1", "t2"], [], 4)
    assert repr(store) == "MemoryStore(handle)"


def test_long_store_put_get_delete(arun):
    ls = m.in_memory_long_store()
    ab = m.Namespace(["a", "b"])

    async def main():
        await ls.put(ab, "k", {"z": [1], "a": 2}, [1, 0])
        first = await ls.get(ab, "k")
        await ls.put(ab, "k", "second")
        second = await ls.get(ab, "k")
        shorter = await ls.get(m.Namespace(["a"]), "k")
        await ls.delete(m.Namespace(["a"]), "k")
        kept = await ls.get(ab, "k")
        await ls.delete(ab, "k")
        await ls.delete(ab, "missing")
        return first, second, shorter, kept, await ls.get(ab, "k")
    first, second, shorter, kept, gone = arun(main())
    assert list(first.value) == ["a", "z"] and first.value is not first.value
    assert (second.value, second.embedding, second.created_at_ms) == ("second", [1.0, 0.0], first.created_at_ms)
    assert second.updated_at_ms >= first.updated_at_ms and second.score == 0.0
    assert (second.key, second.namespace.parts) == ("k", ["a", "b"])
    assert shorter is None and kept is not None and gone is None


def test_long_store_search_by_prefix_score_and_recency(arun):
    ls = m.in_memory_long_store()

    async def main():
        await ls.put(m.Namespace(["a"]), "half", 1, [1, math.sqrt(3)])
        await ls.put(m.Namespace(["a", "b"]), "same", 2, [2, 0])
        await ls.put(m.Namespace(["ab"]), "other", 3, [1, 0])
        await ls.put(m.Namespace(["a"]), "none", 4)
        await ls.put(m.Namespace(["a"]), "nan", 5, [math.nan, 0])
        await ls.put(m.Namespace(["a"]), "neg", 6, [-1, 0])
        q = [1, 0]
        return (await ls.search(m.Namespace(["a"]), 10, q), await ls.search(m.Namespace(["a"]), 2, q),
                await ls.search(m.Namespace(["a"]), 10), await ls.search(m.Namespace(["a", "b", "c"]), 10, q),
                await ls.search(m.Namespace([]), 2**64 - 1, []), await ls.search(m.Namespace(["a"]), 0, q),
                await ls.list_namespaces(m.Namespace(["a"])), await ls.list_namespaces(m.Namespace([])))
    ranked, top2, recent, deeper, everything, zero, under_a, every_ns = arun(main())
    assert [i.key for i in ranked] == ["same", "half", "none", "neg", "nan"]
    assert repr(ranked[1]) == 'StoreItem(key="half", ns=["a"], score=0.500)'
    assert [i.key for i in top2] == ["same", "half"]
    # newest update first, ties (same millisecond) in storage order
    assert [i.key for i in recent] == [i.key for i in sorted(
        [i for i in everything if i.key != "other"], key=lambda i: -i.updated_at_ms)]
    assert {i.score for i in recent} == {0.0}
    assert deeper == [] and zero == []
    assert [i.key for i in everything] == ["half", "same", "other", "none", "nan", "neg"]
    assert under_a == [["a"], ["a", "b"]] and every_ns == [["a"], ["a", "b"], ["ab"]]


@pytest.mark.parametrize("args, exc, text", [
    ((m.Namespace(["a"]), "k", object(), "ab"), TypeError, "Can't extract `str` to `Vec`"),  # embedding before value
    ((m.Namespace(["a"]), "k", object()), TypeError, "not JSON serializable"),
    ((["a"], "k", 1), TypeError, "argument 'namespace'"),
    ((m.Namespace(["a"]), 1, 1), TypeError, "argument 'key'"),
])
def test_long_store_put_converts_namespace_key_embedding_then_value(args, exc, text):
    with pytest.raises(exc, match=text):
        m.in_memory_long_store().put(*args)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: m.in_memory_store().list(NS.agent("a"), -1), OverflowError, "negative"),
    (lambda: m.in_memory_store().put("x"), TypeError, "argument 'item'"),
    (lambda: m.in_memory_long_store().search(m.Namespace([]), 1, 5), TypeError, "argument 'query_embedding'"),
    (lambda: m.recency_memory_strategy(m.in_memory_store(), -1), OverflowError, "negative"),
    (lambda: m.recency_memory_strategy(m.in_memory_store(), 8, 2**32), OverflowError, "out of range"),
    (lambda: m.recency_memory_strategy(m.in_memory_long_store()), TypeError, "argument 'store'"),
    (lambda: m.summarizing_memory_strategy(m.in_memory_store()), TypeError, "argument 'inner'"),
    (lambda: m.chained_memory_strategy("ab"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: m.chained_memory_strategy([1]), TypeError, "argument 'strategies'"),
])
def test_argument_errors_raise_at_the_call(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


# ---- memory strategies -------------------------------------------------------------------------


def store_with(arun, count):
    store = m.in_memory_store()

    async def fill():
        for i in range(count):
            await store.put(item(f"m{i}", i, {"n": i}))
    arun(fill())
    return store


CTX = {"agent_id": "a1"}


@pytest.mark.parametrize("count, kwargs, remaining, ids", [
    (10, {}, 100, ["m9", "m8", "m7"]),
    (10, {}, 31, []),
    (10, {"tokens_per_item": 0}, 0, ["m9", "m8", "m7", "m6", "m5", "m4", "m3", "m2"]),
    (3, {"limit": 0}, 100, []),
    (3, {"limit": 2, "tokens_per_item": 1}, 100, ["m2", "m1"]),
])
def test_recency_recalls_the_newest_items_the_budget_pays_for(count, kwargs, remaining, ids, arun):
    h = m.recency_memory_strategy(store_with(arun, count), **kwargs)
    chunks = arun(lambda: s._test_retrieve(h, CTX, remaining))
    assert [c.source_id for c in chunks] == ids
    assert all(c.text.startswith('{"n":') and c.score == 1.0 for c in chunks)


def test_summarizer_and_chain_nest_over_recency(arun):
    store = store_with(arun, 3)
    rec = m.recency_memory_strategy(store, tokens_per_item=60)
    summary = arun(lambda: s._test_retrieve(m.summarizing_memory_strategy(rec, 100), CTX, 1000))
    assert [(c.source_id, c.text, c.estimated_tokens) for c in summary] == \
        [("summary", '{"n":2}\n{"n":1}\n{"n":0}', 100)]
    chain = m.chained_memory_strategy([rec, m.summarizing_memory_strategy(rec)])
    assert [c.source_id for c in arun(lambda: s._test_retrieve(chain, CTX, 200))] == ["m2", "m1", "m0"]
    arun(lambda: s._test_store(chain, item("new", 9)))
    assert [i.id for i in arun(lambda: store.list(NS.agent("a1"), 2))] == ["new", "new"]
    assert arun(lambda: s._test_retrieve(m.chained_memory_strategy([]), CTX, 10)) == []


# ---- Python objects as stores ------------------------------------------------------------------


@pytest.fixture
def registry(empty_registry):
    return g


def test_python_memory_store_keeps_state_reads_at_most_the_limit_and_feeds_recency(registry, arun):
    made = []

    class Store:
        def __init__(self):
            made.append(self)
            self.items = []

        async def put(self, it):
            self.items.append(it)

        def list(self, namespace, limit):
            self.seen = (namespace.scope, namespace.id, limit)
            return (i for i in reversed(self.items * 3))  # a generator, more than asked for

    g.register_memory_factory("k", lambda: Store())
    store = m.memory_store_from_factory("k")

    async def main():
        await store.put(item("x", 1))
        await store.put(item("y", 2))
        return [i.id for i in await store.list(NS.agent("a1"), 4)]
    assert arun(main()) == ["y", "x", "y", "x"]
    assert len(made) == 1 and made[0].seen == ("agent", "a1", 4)
    chunks = arun(lambda: s._test_retrieve(m.recency_memory_strategy(store, limit=3, tokens_per_item=1), CTX, 100))
    assert [c.source_id for c in chunks] == ["y", "x", "y"]


def test_python_long_store_receives_the_documented_arguments(registry, arun):
    seen = []
    real = m.in_memory_long_store()
    arun(lambda: real.put(m.Namespace(["a"]), "k", {"v": 1}, [1.0]))
    found = arun(lambda: real.get(m.Namespace(["a"]), "k"))

    class Store:
        def put(self, namespace, key, value, embedding):
            seen.append(("put", namespace.parts, key, value, embedding))

        def get(self, namespace, key):
            return found if key == "k" else None

        def delete(self, namespace, key):
            seen.append(("delete", namespace.parts, key))

        async def search(self, namespace, query_embedding, top_k):
            seen.append(("search", namespace.parts, query_embedding, top_k))
            return [found] * 5

        def list_namespaces(self, prefix):
            return [("a", "b"), ["c"]]

    g.register_long_store_factory("k", Store())
    ls = m.long_store_from_factory("k")

    async def main():
        await ls.put(m.Namespace(["n"]), "key", {"b": 1, "a": 2})
        await ls.put(m.Namespace(["n"]), "key", 1, [0.5])
        await ls.delete(m.Namespace(["n"]), "key")
        return (await ls.get(m.Namespace(["n"]), "k"), await ls.get(m.Namespace(["n"]), "other"),
                await ls.search(m.Namespace(["n"]), 2), await ls.search(m.Namespace(["n"]), 3, [1]),
                await ls.list_namespaces(m.Namespace([])))
    got, missing, two, three, namespaces = arun(main())
    assert (got.key, got.value, missing) == ("k", {"v": 1}, None)
    assert (len(two), len(three), namespaces) == (2, 3, [["a", "b"], ["c"]])
    assert seen == [("put", ["n"], "key", {"a": 2, "b": 1}, None), ("put", ["n"], "key", 1, [0.5]),
                    ("delete", ["n"], "key"), ("search", ["n"], None, 2), ("search", ["n"], [1.0], 3)]


@pytest.mark.parametrize("attrs, call, text", [
    ({"get": lambda self, ns, k: {"key": k}}, lambda ls: ls.get(m.Namespace([]), "k"),
     "^internal: py long_store get result: TypeError: 'dict' object cannot be converted to 'StoreItem'$"),
    ({"get": lambda self, ns, k: 1 / 0}, lambda ls: ls.get(m.Namespace([]), "k"),
     "^internal: py long_store get: ZeroDivisionError"),
    ({"list_namespaces": lambda self, p: [["a", "b"], "c"]}, lambda ls: ls.list_namespaces(m.Namespace([])),
     "^internal: py long_store list_namespaces result: TypeError: Can't extract `str` to `Vec`$"),
    ({"search": lambda self, ns, q, k: [1]}, lambda ls: ls.search(m.Namespace([]), 1),
     "^internal: py long_store search result: TypeError"),
    ({"put": lambda self, *a: 1 / 0}, lambda ls: ls.put(m.Namespace([]), "k", 1),
     "^internal: py long_store put: ZeroDivisionError"),
    ({"delete": lambda self, *a: 1 / 0}, lambda ls: ls.delete(m.Namespace([]), "k"),
     "^internal: py long_store delete: ZeroDivisionError"),
])
def test_python_long_store_failures_name_the_step(registry, attrs, call, text, arun):
    g.register_long_store_factory("k", type("S", (), attrs)())
    with pytest.raises(AgentError, match=text):
        arun(lambda: call(m.long_store_from_factory("k")))


@pytest.mark.parametrize("attrs, call, text", [
    ({"put": lambda self, it: 1 / 0}, lambda st: st.put(item("x", 1)), "^internal: py memory put: ZeroDivisionError"),
    ({"list": lambda self, ns, k: 1 / 0}, lambda st: st.list(NS.agent("a"), 1),
     "^internal: py memory list: ZeroDivisionError"),
    ({"list": lambda self, ns, k: [1]}, lambda st: st.list(NS.agent("a"), 1),
     "^internal: py memory list result: TypeError"),
])
def test_python_memory_store_failures_name_the_step(registry, attrs, call, text, arun):
    g.register_memory_factory("k", type("S", (), attrs)())
    with pytest.raises(AgentError, match=text):
        arun(lambda: call(m.memory_store_from_factory("k")))


@pytest.mark.parametrize("fn, kind", [(m.memory_store_from_factory, "memory"),
                                      (m.long_store_from_factory, "long_store")])
def test_an_unknown_key_raises_at_once(registry, fn, kind):
    with pytest.raises(KeyError, match=f'no guest factory registered under \\("{kind}", "nope"\\)'):
        fn("nope")

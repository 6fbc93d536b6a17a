"""The `embed` submodule: the mock embedder, the exact index, and Python objects serving as either."""

import asyncio
import math

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import embed as e
from nuvro_agents._native import guest as g
from nuvro_agents._native import strategy as s

AgentError = n.errors.AgentError


def test_the_submodule_lists_its_classes_then_its_functions():
    assert e.__all__ == ["Embedder", "AnnIndex", "mock_embedder", "in_memory_ann_index", "embedder_from_factory",
                         "ann_index_from_factory", "embedding_tool_strategy"]


@pytest.mark.parametrize("cls", [e.Embedder, e.AnnIndex])
def test_handle_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


# ---- the mock embedder --------------------------------------------------------------------------


@pytest.mark.parametrize("text, dim, expected", [
    ("abc", 4, [-0.950596, 0.101539, -0.293356, 0.0]),
    ("abc", 2, [-0.996685, 0.081355]),
    ("a", 1, [-1.0]),
    ("", 3, [0.0, 0.0, 0.0]),
    ("abc", 0, []),
])
def test_mock_vectors(text, dim, expected, arun):
    v = arun(lambda: e.mock_embedder(dim).embed(text))
    assert v == pytest.approx(expected, abs=1e-6)
    assert all(type(x) is float for x in v)


def test_mock_embedder_shows_its_dimension_and_batches_in_order(arun):
    m = e.mock_embedder(4)
    assert (repr(m), m.dim()) == ("Embedder(dim=4)", 4)

    async def main():
        return await m.embed_batch(["abc", "a", "abc"]), await m.embed("abc"), await m.embed("a"), await m.embed_batch([])
    batch, abc, a, empty = arun(main())
    assert batch == [abc, a, abc] and empty == []


def test_an_impossible_dimension_fails_the_embedding_not_the_process(arun):
    huge = e.mock_embedder(2**40)
    assert huge.dim() == 2**40
    with pytest.raises(AgentError, match="^internal: mock embedder: dim 1099511627776 exceeds"):
        arun(lambda: huge.embed("a"))


@pytest.mark.parametrize("call, exc, text", [
    (lambda: e.mock_embedder(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: e.mock_embedder(2).embed(1), TypeError, "argument 'text'"),
    (lambda: e.mock_embedder(2).embed_batch("ab"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: e.in_memory_ann_index(2).upsert(-1, [1, 2]), OverflowError, "can't convert negative int"),
    (lambda: e.in_memory_ann_index(2).search("ab", 1), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: e.embedding_tool_strategy(object()), TypeError, "argument '_embedder'"),
])
def test_argument_errors_raise_before_any_awaitable(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


# ---- the exact index --------------------------------------------------------------------------


def test_index_ranks_by_cosine_and_keeps_insertion_order_among_ties(arun):
    async def main():
        ix = e.in_memory_ann_index(2)
        for i, v in [(1, [0, 1]), (2, [-1, 0]), (3, [1, 0]), (4, [0, 0]), (5, [2, 0]), (3, [1, 0.0])]:
            await ix.upsert(i, v)
        return (await ix.search([1, 0], 10), await ix.search([1, 0], 2), await ix.search([1, 0], 0),
                await ix.search([1, 0], 2**64 - 1), await ix.len())
    full, two, none, every, n = arun(main())
    assert [h[0] for h in full] == [3, 5, 1, 4, 2]
    assert full[0] == (3, 1.0) and full[-1] == (2, -1.0) and type(full[0][0]) is int
    assert two == full[:2] and none == [] and every == full and n == 5


# entries, dim: whether a search is done before the call returns (up to 2**19 components scored, on
# the loop's thread); an upsert always is.
@pytest.mark.parametrize("entries, dim, at_once", [(3, 4, True), (1025, 512, False)])
def test_a_search_of_a_small_index_is_done_at_once_a_large_one_later_and_upserts_at_once(entries, dim, at_once,
                                                                                        until_at_once):
    async def main():
        ix = e.in_memory_ann_index(dim)
        for i in range(entries):
            await ix.upsert(i, [float((i * 7 + j) % 11) - 5 for j in range(dim)])
        q = [1.0] * dim
        up = ix.upsert(entries, q)
        up_done = up.done()
        await up
        fut = ix.search(q, 2)
        done = fut.done()
        return up_done and done == at_once, up_done, done, await fut

    _, up_done, done, hits = until_at_once(lambda: asyncio.run(main()))
    assert (up_done, done) == (True, at_once)
    assert hits[0][0] == entries and hits[0][1] == pytest.approx(1.0) and len(hits) == 2


def test_index_refuses_other_lengths_and_is_left_unchanged(arun):
    ix = e.in_memory_ann_index(3)
    arun(lambda: ix.upsert(1, [1, 2, 3]))
    with pytest.raises(AgentError, match=r"^internal: vector dim 1 != index dim 3$"):
        arun(lambda: ix.upsert(1, [1]))
    with pytest.raises(AgentError, match=r"^internal: query dim 2 != index dim 3$"):
        arun(lambda: ix.search([1, 2], 1))
    assert arun(lambda: ix.len()) == 1
    assert arun(lambda: ix.search([1, 2, 3], 1))[0][1] == pytest.approx(1.0)


def test_a_nan_component_ranks_last(arun):
    ix = e.in_memory_ann_index(2)

    async def main():
        await ix.upsert(1, [math.nan, 1])
        await ix.upsert(2, [-1, 0])
        await ix.upsert(3, [1, 0])
        return await ix.search([1, 0], 3)
    hits = arun(main())
    assert [h[0] for h in hits] == [3, 2, 1] and math.isnan(hits[2][1])


def test_len_is_a_method_not_the_builtin():
    ix = e.in_memory_ann_index(1)
    assert repr(ix) == "AnnIndex(handle)"
    with pytest.raises(TypeError):
        len(ix)


# ---- Python objects as embedder and index -------------------------------------------------------


@pytest.fixture
def registry(empty_registry):
    return g


@pytest.mark.parametrize("target, dim", [
    (type("Plain", (), {"dim": 7, "embed": lambda self, t: []})(), 7),
    (type("Method", (), {"dim": lambda self: 9, "embed": lambda self, t: []})(), 9),
    (type("NoDim", (), {"embed": lambda self, t: []})(), 0),
    (type("Raises", (), {"dim": property(lambda self: 1 / 0), "embed": lambda self, t: []})(), 0),
    (type("Negative", (), {"dim": -3, "embed": lambda self, t: []})(), 0),
    (type("Text", (), {"dim": "4", "embed": lambda self, t: []})(), 0),
    (type("Huge", (), {"dim": 2**70, "embed": lambda self, t: []})(), 2**64 - 1),
])
def test_python_embedder_dim_is_read_on_the_object(registry, target, dim):
    g.register_embedder_factory("k", target)
    emb = e.embedder_from_factory("k")
    assert emb.dim() == dim and repr(emb) == f"Embedder(dim={dim})"


def test_python_embedder_calls_embed_with_the_text_and_awaits_coroutines(registry, arun):
    seen = []

    class Sync:
        def embed(self, text):
            seen.append(text)
            return (1, 2.5)

    class Async:
        async def embed(self, text):
            return [len(text)]

    g.register_embedder_factory("sync", Sync())
    g.register_embedder_factory("async", Async())

    async def main():
        return (await e.embedder_from_factory("sync").embed_batch(["x", "y"]),
                await e.embedder_from_factory("async").embed("héllo"))
    assert arun(main()) == ([[1.0, 2.5], [1.0, 2.5]], [5.0])
    assert seen == ["x", "y"]


@pytest.mark.parametrize("method, text", [
    (lambda self, t: 1 / 0, "^internal: py embedder: ZeroDivisionError: division by zero$"),
    (lambda self, t: "abc", "^internal: py embedder result: TypeError: Can't extract `str` to `Vec`$"),
    (lambda self, t: 5, "^internal: py embedder result: TypeError: "),
    (lambda self, t: [1, "x"], "^internal: py embedder result: TypeError: "),
])
def test_python_embedder_failures_name_the_step(registry, method, text, arun):
    g.register_embedder_factory("k", type("Bad", (), {"embed": method})())
    with pytest.raises(AgentError, match=text):
        arun(lambda: e.embedder_from_factory("k").embed("a"))


def test_a_factory_is_called_once_per_adapter_and_its_instance_kept(registry, arun):
    """A factory (no `upsert` of its own) makes the instance that keeps what it was given."""
    made = []

    class Index:
        def __init__(self):
            made.append(self)
            self.entries = []

        def upsert(self, id, vec):
            self.entries.append((id, vec))

        def search(self, query, top_k):
            return [(i, float(top_k)) for i, _ in self.entries]

        def len(self):
            return len(self.entries)

    g.register_ann_index_factory("k", lambda: Index())
    ix = e.ann_index_from_factory("k")
    assert made == []

    async def main():
        await ix.upsert(7, [0.5])
        return await ix.search([1.0], 3), await ix.len()
    assert arun(main()) == ([(7, 3.0)], 1)
    assert len(made) == 1 and made[0].entries == [(7, [0.5])]
    e.ann_index_from_factory("k")
    assert len(made) == 1  # a new adapter makes its instance on first need only


@pytest.mark.parametrize("result, expected", [
    ([(1, 0.5), (2, 0.9)], [(1, 0.5), (2, 0.8999999761581421)]),  # as given: no sorting, no cut
    ((), []),
])
def test_python_index_search_is_taken_as_given(registry, result, expected, arun):
    g.register_ann_index_factory("k", type("I", (), {"search": lambda self, q, k: result})())
    assert arun(lambda: e.ann_index_from_factory("k").search([1.0], 1)) == expected


@pytest.mark.parametrize("attrs, call, text", [
    ({"search": lambda self, q, k: [[1, 0.5]]}, lambda ix: ix.search([1.0], 1), "^internal: py ann result: TypeError"),
    ({"search": lambda self, q, k: [(1, 2, 3)]}, lambda ix: ix.search([1.0], 1), "^internal: py ann result: "),
    ({"search": lambda self, q, k: [(-1, 0.5)]}, lambda ix: ix.search([1.0], 1), "^internal: py ann result: Overflow"),
    ({"search": lambda self, q, k: "ab"}, lambda ix: ix.search([1.0], 1), "^internal: py ann result: "),
    ({"search": lambda self, q, k: 1 / 0}, lambda ix: ix.search([1.0], 1), "^internal: py ann search: ZeroDivision"),
    ({"upsert": lambda self, i, v: 1 / 0}, lambda ix: ix.upsert(1, [1.0]), "^internal: py ann upsert: ZeroDivision"),
    ({"len": lambda self: 1 / 0}, lambda ix: ix.len(), "^internal: py ann len: ZeroDivision"),
    ({"len": lambda self: -1}, lambda ix: ix.len(), "^internal: py ann len result: OverflowError"),
])
def test_python_index_failures_name_the_step(registry, attrs, call, text, arun):
    g.register_ann_index_factory("k", type("I", (), attrs)())
    with pytest.raises(AgentError, match=text):
        arun(lambda: call(e.ann_index_from_factory("k")))


@pytest.mark.parametrize("fn, kind", [(e.embedder_from_factory, "embedder"), (e.ann_index_from_factory, "ann_index")])
def test_an_unknown_key_raises_at_once(registry, fn, kind):
    with pytest.raises(KeyError, match=f'no guest factory registered under \\("{kind}", "nope"\\)'):
        fn("nope")


def test_embedding_tool_strategy_is_a_tool_strategy_handle():
    h = e.embedding_tool_strategy(e.mock_embedder(2))
    assert type(h) is s.ToolStrategyHandle

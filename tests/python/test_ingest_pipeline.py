"""Python-backed loaders, splitters and caches, the semantic splitter, the embedding cache, ingest()
and IngestPipeline."""
import asyncio
import threading

import pytest

import nuvro_agents._native as n

ingest = n.ingest
guest = n.guest
Doc = ingest.Document
AgentError = n.errors.AgentError


class CountingEmbedder:
    """embed(text) -> [len(text), 1.0]; remembers every text."""

    def __init__(self, fail_on=None):
        self.seen = []
        self.fail_on = fail_on

    def embed(self, text):
        self.seen.append(text)
        if text == self.fail_on:
            raise ValueError("embed down")
        return [float(len(text)), 1.0]


def py_embedder(obj, key="e"):
    guest.register_embedder_factory(key, obj)
    return n.embed.embedder_from_factory(key)


def docs(*texts):
    return [Doc(f"d{i}", t, {"i": i}) for i, t in enumerate(texts)]


# ---- guest loader ----------------------------------------------------------------------------


class ListLoader:
    def __init__(self, result):
        self.result = result

    def load(self):
        return self.result


class AsyncLoader:
    async def load(self):
        await asyncio.sleep(0)
        return docs("a", "b")


@pytest.mark.parametrize("target, want", [
    (ListLoader(docs("x", "y")), ["x", "y"]),
    (ListLoader((d for d in docs("g1", "g2"))), ["g1", "g2"]),  # any iterable
    (AsyncLoader(), ["a", "b"]),
    (lambda: ListLoader(docs("made")), ["made"]),
])
def test_guest_loader_loads_documents(empty_registry, arun, target, want):
    guest.register_loader_factory("l", target)
    got = arun(lambda: ingest.loader_from_factory("l").load())
    assert [d.text for d in got] == want
    assert type(got[0]) is Doc


@pytest.mark.parametrize("target, prefix", [
    (ListLoader([Doc("a", "x"), {"id": "b", "text": "y"}]), "internal: py loader result: TypeError: "),
    (ListLoader([n.retriever.Document("a", "x")]), "internal: py loader result: TypeError: "),
    (ListLoader(5), "internal: py loader result: TypeError: "),
    (type("Cls", (), {"load": lambda self: []}), "internal: py loader: TypeError: "),  # called unbound
])
def test_guest_loader_failures(empty_registry, arun, target, prefix):
    guest.register_loader_factory("l", target)
    with pytest.raises(AgentError) as info:
        arun(lambda: ingest.loader_from_factory("l").load())
    assert str(info.value).startswith(prefix)


def test_guest_loader_factory_is_called_once_per_adapter(empty_registry, arun):
    made = []

    def factory():
        made.append(1)
        return ListLoader(docs("x"))

    guest.register_loader_factory("l", factory)
    loader = ingest.loader_from_factory("l")
    for _ in range(3):
        arun(lambda: loader.load())
    assert made == [1]


@pytest.mark.parametrize("fn", ["loader_from_factory", "splitter_from_factory", "kv_cache_from_factory"])
def test_from_factory_unknown_key(empty_registry, fn):
    kind = fn[: -len("_from_factory")]
    with pytest.raises(KeyError) as info:
        getattr(ingest, fn)("nope")
    assert info.value.args[0] == f'no guest factory registered under ("{kind}", "nope")'


# ---- guest splitter --------------------------------------------------------------------------


class HalvesSplitter:
    def split(self, doc):
        half = len(doc.text) // 2
        return [Doc(doc.id + "#a", doc.text[:half], doc.metadata), Doc(doc.id + "#b", doc.text[half:])]


class AsyncSplitter:
    async def split(self, doc):
        return [doc]


def raising_split(doc):
    raise RuntimeError("split down")


@pytest.mark.parametrize("target, prefix", [
    (type("S", (), {"split": staticmethod(raising_split)}), "internal: py splitter: RuntimeError: split down"),
    (type("S", (), {"split": staticmethod(lambda doc: 5)}), "internal: py splitter result: TypeError: "),
    (type("S", (), {"split": staticmethod(lambda doc: [doc, "x"])}), "internal: py splitter result: TypeError: "),
    (AsyncSplitter(), "internal: py splitter result: TypeError: split returned a coroutine"),
])
def test_guest_splitter_failures_are_raised_not_emptied(empty_registry, target, prefix):
    guest.register_splitter_factory("s", target)
    s = ingest.splitter_from_factory("s")
    with pytest.raises(AgentError) as info:
        s.split(Doc("d", "text"))
    assert str(info.value).startswith(prefix)
    with pytest.raises(AgentError):
        s.split_all([Doc("d", "text")])


def test_guest_splitter_splits(empty_registry):
    guest.register_splitter_factory("s", HalvesSplitter())
    s = ingest.splitter_from_factory("s")
    got = s.split(Doc("d", "abcd", {"k": 1}))
    assert [(d.id, d.text, d.metadata) for d in got] == [("d#a", "ab", {"k": 1}), ("d#b", "cd", None)]
    assert [d.id for d in s.split_all(docs("ab", "cd"))] == ["d0#a", "d0#b", "d1#a", "d1#b"]


# ---- semantic splitter -----------------------------------------------------------------------


class TopicEmbedder:
    """Sentences about a and b point different ways."""

    def __init__(self):
        self.calls = 0

    def embed(self, text):
        self.calls += 1
        return [1.0, 0.0] if text.startswith("a") else [0.0, 1.0]


def test_semantic_splitter_joins_sentences_of_one_topic(empty_registry):
    s = ingest.semantic_splitter(py_embedder(TopicEmbedder()))
    got = s.split(Doc("d", "a one. a two. b three.", {"k": 1}))
    assert [(d.id, d.text, d.metadata) for d in got] == [("d#sem0", "a one. a two", {"k": 1}),
                                                         ("d#sem1", "b three", {"k": 1})]


def test_semantic_splitter_under_two_sentences_gives_the_input(empty_registry):
    e = TopicEmbedder()
    s = ingest.semantic_splitter(py_embedder(e), threshold=0.1, max_chunk_chars=5)
    got = s.split(Doc("d", "just one.", score=0.5))
    assert [(d.id, d.text, d.score) for d in got] == [("d", "just one.", 0.5)]
    assert e.calls == 0


def test_semantic_splitter_raises_the_embedder_failure(empty_registry):
    s = ingest.semantic_splitter(py_embedder(CountingEmbedder(fail_on="b")))
    with pytest.raises(AgentError, match="^internal: py embedder: ValueError: embed down$"):
        s.split(Doc("d", "a. b. c"))


def test_semantic_split_with_a_python_embedder_from_another_thread(empty_registry):
    """The wait lets go of the interpreter lock, so the embedder runs while another thread splits."""
    s = ingest.semantic_splitter(py_embedder(TopicEmbedder()))
    out = []
    t = threading.Thread(target=lambda: out.append(s.split(Doc("d", "a. a. b"))))
    t.start()
    t.join(30)
    assert not t.is_alive()
    assert [d.text for d in out[0]] == ["a. a", "b"]


def test_semantic_split_called_on_a_loop_with_a_coroutine_embedder_fails_at_once(empty_registry, arun):
    class AsyncEmbedder:
        async def embed(self, text):
            return [1.0]

    s = ingest.semantic_splitter(py_embedder(AsyncEmbedder()))

    async def main():
        with pytest.raises(AgentError, match="^internal: inspect coroutine: RuntimeError: "):
            s.split(Doc("d", "a. b"))

    arun(main())


def test_semantic_splitter_in_a_pipeline_awaits_a_coroutine_embedder(empty_registry, arun):
    class AsyncTopics:
        async def embed(self, text):
            await asyncio.sleep(0)
            return [1.0, 0.0] if text.startswith("a") else [0.0, 1.0]

    guest.register_loader_factory("l", ListLoader([Doc("d", "a one. a two. b three")]))
    store = n.memory.in_memory_long_store()
    c = (ingest.IngestPipeline().loader(ingest.loader_from_factory("l"))
         .splitter(ingest.semantic_splitter(py_embedder(AsyncTopics(), "topics")))
         .embedder(n.embed.mock_embedder(4)).long_store(store).build())
    assert arun(lambda: c.call(None)) == {"chunks": 2}


def test_semantic_splitter_arguments(empty_registry):
    e = n.embed.mock_embedder(2)
    with pytest.raises(TypeError, match="embedder"):
        ingest.semantic_splitter("not an embedder")
    with pytest.raises(OverflowError):
        ingest.semantic_splitter(e, 0.5, -1)
    assert repr(ingest.semantic_splitter(e, threshold=1, max_chunk_chars=0)) == "Splitter(handle)"


# ---- key-value cache and cached embedder --------------------------------------------------------


def test_in_memory_kv_cache(arun):
    kv = ingest.in_memory_kv_cache()
    assert repr(kv) == "KvCache(handle)"

    async def main():
        assert await kv.get("a") is None
        assert await kv.put("a", [1, 2]) is None
        assert await kv.get("a") == [1.0, 2.0]
        await kv.put("a", [0.1])
        assert await kv.get("a") == [pytest.approx(0.1)]

    arun(main())
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        kv.put("a", "12")


def test_cached_embedder_calls_the_inner_embedder_once_per_model_and_text(empty_registry, arun):
    inner = CountingEmbedder()
    kv = ingest.in_memory_kv_cache()
    e = py_embedder(inner)
    a = ingest.cached_embedder(e, kv)
    b = ingest.cached_embedder(e, kv, model_id="other")

    async def main():
        assert await a.embed("hello") == await a.embed("hello") == [5.0, 1.0]
        assert await a.embed_batch(["xy", "xy", "xy"]) == [[2.0, 1.0]] * 3
        await b.embed("hello")
        assert await kv.get("default:32cc6c33b373ee51") == [5.0, 1.0]

    arun(main())
    assert inner.seen == ["hello", "xy", "hello"]
    with pytest.raises(TypeError):
        ingest.cached_embedder(e, kv, model_id=None)


class DictCache:
    def __init__(self, get_result=None):
        self.data = {}
        self.puts = []
        self.get_result = get_result

    def get(self, key):
        if self.get_result is not None:
            return self.get_result
        return self.data.get(key)

    async def put(self, key, value):
        self.puts.append((key, value))
        self.data[key] = value


def test_guest_kv_cache_miss_then_put(empty_registry, arun):
    cache = DictCache()
    guest.register_kv_cache_factory("c", cache)
    e = ingest.cached_embedder(py_embedder(CountingEmbedder()), ingest.kv_cache_from_factory("c"))
    assert arun(lambda: e.embed("hello")) == [5.0, 1.0]
    assert cache.puts == [("default:32cc6c33b373ee51", [5.0, 1.0])]
    assert arun(lambda: e.embed("hello")) == [5.0, 1.0]
    assert len(cache.puts) == 1


@pytest.mark.parametrize("get_result, prefix", [
    ("12", "internal: py kv_cache get result: TypeError: "),
    (iter([1.0]), "internal: py kv_cache get result: "),
    ([1.0, "x"], "internal: py kv_cache get result: "),
])
def test_guest_kv_cache_bad_get_is_an_error_not_a_miss(empty_registry, arun, get_result, prefix):
    inner = CountingEmbedder()
    guest.register_kv_cache_factory("c", DictCache(get_result))
    e = ingest.cached_embedder(py_embedder(inner), ingest.kv_cache_from_factory("c"))
    with pytest.raises(AgentError) as info:
        arun(lambda: e.embed("hello"))
    assert str(info.value).startswith(prefix)
    assert inner.seen == []


def test_guest_kv_cache_methods_and_failures(empty_registry, arun):
    class Broken:
        def get(self, key):
            raise KeyError(key)

        def put(self, key, value):
            raise OSError("disk full")

    guest.register_kv_cache_factory("c", Broken())
    kv = ingest.kv_cache_from_factory("c")
    with pytest.raises(AgentError, match="^internal: py kv_cache get: KeyError: 'k'$"):
        arun(lambda: kv.get("k"))
    with pytest.raises(AgentError, match="^internal: py kv_cache put: OSError: disk full$"):
        arun(lambda: kv.put("k", [1.0]))
    guest.register_kv_cache_factory("d", DictCache(get_result=(1, 2.5)))
    assert arun(lambda: ingest.kv_cache_from_factory("d").get("k")) == [1.0, 2.5]


# ---- ingest() --------------------------------------------------------------------------------


def test_ingest_writes_each_chunk_and_keeps_earlier_ones_on_failure(empty_registry, arun):
    store = n.memory.in_memory_long_store()
    ns = n.memory.Namespace(["kb"])
    inner = CountingEmbedder(fail_on="two")
    e = py_embedder(inner)
    chunks = [Doc("c1", "one", {"m": 1}), Doc("c2", "two"), Doc("c3", "three")]
    with pytest.raises(AgentError, match="embed down"):
        arun(lambda: ingest.ingest(store, ns, e, chunks))
    assert inner.seen == ["one", "two"]

    async def check():
        item = await store.get(ns, "c1")
        assert item.value == {"metadata": {"m": 1}, "text": "one"}
        assert list(item.value) == ["metadata", "text"]
        assert item.embedding == [3.0, 1.0]
        assert await store.get(ns, "c3") is None

    arun(check())
    assert arun(lambda: ingest.ingest(store, ns, e, [])) == 0
    assert arun(lambda: ingest.ingest(store, ns, e, [Doc("x", "a"), Doc("x", "b")])) == 2
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        ingest.ingest(store, ns, e, "chunks")


# ---- IngestPipeline --------------------------------------------------------------------------


def test_pipeline_builders_return_the_same_object_and_repr():
    p = ingest.IngestPipeline()
    assert repr(p) == "IngestPipeline(splitters=0, has_loader=false, has_embedder=false, has_store=false)"
    s = ingest.token_splitter(1, 0)
    assert p.splitter(s) is p
    assert p.splitter(s).loader(ingest.text_loader([])).embedder(n.embed.mock_embedder(2)) is p
    assert p.long_store(n.memory.in_memory_long_store()).cache(ingest.in_memory_kv_cache()) is p
    assert p.model_id("m").namespace(n.memory.Namespace(["a"])) is p
    assert repr(p) == "IngestPipeline(splitters=2, has_loader=true, has_embedder=true, has_store=true)"


@pytest.mark.parametrize("method, arg", [
    ("loader", "x"), ("splitter", 1), ("cache", None), ("embedder", "e"), ("model_id", 3),
    ("namespace", ["a"]), ("long_store", ingest.in_memory_kv_cache()),
])
def test_pipeline_builder_argument_types(method, arg):
    p = ingest.IngestPipeline()
    with pytest.raises(TypeError):
        getattr(p, method)(arg)


def test_pipeline_build_checks_loader_embedder_store_in_order():
    p = ingest.IngestPipeline()
    for missing, add in [("loader", lambda: p.loader(ingest.text_loader([]))),
                         ("embedder", lambda: p.embedder(n.embed.mock_embedder(2))),
                         ("long_store", lambda: p.long_store(n.memory.in_memory_long_store()))]:
        with pytest.raises(ValueError) as info:
            p.build()
        assert str(info.value) == f"IngestPipeline.build(): {missing} is required (.{missing}(...))"
        add()
    c = p.build()
    assert c.label == "ingest_pipeline"


def test_pipeline_loads_splits_embeds_and_stores(empty_registry, arun, tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("w1 w2 w3")
    store = n.memory.in_memory_long_store()
    cache = DictCache()
    guest.register_kv_cache_factory("c", cache)
    inner = CountingEmbedder()
    s = ingest.token_splitter(1, 0)
    p = (ingest.IngestPipeline().loader(ingest.text_loader([str(path)])).splitter(s).splitter(s)
         .embedder(py_embedder(inner)).cache(ingest.kv_cache_from_factory("c")).model_id("m")
         .namespace(n.memory.Namespace(["kb", "x"])).long_store(store))
    c = p.build()
    p.splitter(ingest.token_splitter(0, 0))  # later changes leave the built callable alone
    assert arun(lambda: c.call({"ignored": True})) == {"chunks": 3}
    assert arun(lambda: c.call(None)) == {"chunks": 3}
    assert inner.seen == ["w1", "w2", "w3"]  # the second run is served by the cache
    assert all(k.startswith("m:") for k in cache.data)
    item = arun(lambda: store.get(n.memory.Namespace(["kb", "x"]), f"{path}#tk1#tk0"))
    assert item.value == {"metadata": {"path": str(path)}, "text": "w2"}
    assert c.call_sync(None) == {"chunks": 3}


def test_pipeline_without_splitters_or_namespace_stores_whole_documents(empty_registry, arun):
    guest.register_loader_factory("l", ListLoader(docs("x", "y", "z")))
    store = n.memory.in_memory_long_store()
    c = (ingest.IngestPipeline().loader(ingest.loader_from_factory("l"))
         .embedder(n.embed.mock_embedder(2)).long_store(store).build())
    assert arun(lambda: c.call("anything")) == {"chunks": 3}
    assert arun(lambda: store.get(n.memory.Namespace([]), "d1")).value == {"metadata": {"i": 1}, "text": "y"}


@pytest.mark.parametrize("stage", ["loader", "splitter", "store"])
def test_pipeline_passes_the_first_failure_on(empty_registry, arun, stage):
    class BadStore:
        def put(self, ns, key, value, embedding):
            raise OSError("store down")

    guest.register_loader_factory("l", ListLoader(5 if stage == "loader" else docs("x")))
    guest.register_splitter_factory("s", type("S", (), {"split": staticmethod(raising_split)}))
    guest.register_long_store_factory("st", BadStore())
    p = (ingest.IngestPipeline().loader(ingest.loader_from_factory("l"))
         .embedder(n.embed.mock_embedder(2)).long_store(n.memory.long_store_from_factory("st")))
    if stage == "splitter":
        p.splitter(ingest.splitter_from_factory("s"))
    want = {"loader": "py loader result", "splitter": "py splitter: RuntimeError: split down",
            "store": "py long_store put: OSError: store down"}[stage]
    with pytest.raises(AgentError, match=want):
        arun(lambda: p.build().call(None))


def test_submodule_listing_order():
    assert ingest.__all__ == [
        "Document", "Loader", "Splitter", "KvCache", "CodeLang", "IngestPipeline",
        "ingest", "text_loader", "markdown_loader", "csv_loader", "json_loader", "loader_from_factory",
        "recursive_character_splitter", "token_splitter", "markdown_header_splitter", "code_splitter",
        "semantic_splitter", "splitter_from_factory", "in_memory_kv_cache", "kv_cache_from_factory",
        "cached_embedder"]
    assert ingest.IngestPipeline.__text_signature__ == "()"
    assert ingest.ingest.__doc__.startswith("One-shot helper mirroring")
    assert ingest.IngestPipeline.build.__doc__.startswith("Freeze the pipeline into a `Callable`.")


def test_registration_order_puts_ingest_between_retriever_and_tool():
    names = [m for m in n.__dict__ if m in ("retriever", "ingest", "tool")]
    assert names == ["retriever", "ingest", "tool"]

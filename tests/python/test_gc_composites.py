"""Cycles that run through a native value built over other native values are collected: the
Python object sits one or more steps down (a strategy over a Python store, a decorator over a
Python function, a team of such callables), and keeps the handle built over it.

The class-table check derives, from what each bound routine takes and gives, which classes can
come to hold a Python object, and asks each of them for cyclic GC and for a case in the table."""

import asyncio
import gc
import sys
import weakref

import pytest

import nuvro_agents._native as n

g = n.guest
Callable = n.callable.Callable
Py_TPFLAGS_HAVE_GC = 1 << 14


class Guest:
    """Answers as every kind of Python-backed engine object; used as it is (it has the methods)."""

    def method(self, input, ctx):
        return input

    def predicate(self, value):
        return True

    def retrieve(self, *args):
        return []

    def store(self, *args):
        pass

    def embed(self, text):
        return [1.0]

    def resolve(self, ctx, budget):
        return "x"

    def render(self, ctx, budget):
        return {"system_prompt": "p"}

    def reconcile(self, layers):
        return {"identity": "x"}

    def repair(self, original, hint):
        return "{}"

    def respond(self, turn):
        return "ok"

    def on_event(self, event):
        pass

    def flush(self):
        pass

    def load(self):
        return []

    def split(self, doc):
        return [doc]

    def get(self, key):
        return None

    def put(self, key, value):
        pass


def from_registry(register, build):
    """A builder over a registered Guest: the registry lets go before the handle is kept."""
    def make(o):
        register(o)
        handle = build()
        g.clear_factories()
        return handle
    return make


def reg(fn, *kind):
    return lambda o: fn(*kind, "k", o)


mem, strat, per, ret, ing, emb, par, cal, ins = (n.memory, n.strategy, n.persona, n.retriever, n.ingest, n.embed,
                                                 n.parser, n.callable, n.instruction)

py_store = from_registry(reg(g.register_memory_factory), lambda: mem.memory_store_from_factory("k"))
py_memory = from_registry(reg(g.register_strategy_factory, "memory"), lambda: strat.memory_strategy_from_factory("k"))
py_persona = from_registry(reg(g.register_persona_factory), lambda: per.persona_strategy_from_factory("k"))
py_retriever = from_registry(reg(g.register_retriever_factory), lambda: ret.retriever_from_factory("k"))
py_embedder = from_registry(reg(g.register_embedder_factory), lambda: emb.embedder_from_factory("k"))
py_loader = from_registry(reg(g.register_loader_factory), lambda: ing.loader_from_factory("k"))
py_splitter = from_registry(reg(g.register_splitter_factory), lambda: ing.splitter_from_factory("k"))
py_kv = from_registry(reg(g.register_kv_cache_factory), lambda: ing.kv_cache_from_factory("k"))
py_repair = from_registry(reg(g.register_repair_model_factory), lambda: par.repair_model_from_factory("k"))


def py_callable(o):
    return Callable.from_callable(o.method)


def bm25():
    return ret.bm25_retriever([ret.Document("d", "text")])


def pipeline(**parts):
    def make(o):
        p = ing.IngestPipeline()
        p.loader(parts.get("loader", lambda o: ing.text_loader([]))(o))
        if "splitter" in parts:
            p.splitter(parts["splitter"](o))
        if "cache" in parts:
            p.cache(parts["cache"](o))
        p.embedder(parts.get("embedder", lambda o: emb.mock_embedder(4))(o))
        p.long_store(mem.in_memory_long_store())
        return p.build()
    return make


def unit(kind, add, child, build=True):
    """A unit of `kind` (built, or the builder itself) whose one child `add` puts in is made by `child`."""
    def make(o):
        u = kind("u")
        getattr(u, add)("c", child(o))
        return u.build() if build else u
    return make


def team(child):
    return unit(n.org.Team, "add_agent", child)


def department(child):
    return unit(n.org.Department, "add_team", team(child))


def org(child):
    return unit(n.org.Org, "add_department", department(child))


def examples():
    return [ins.Example({"q": "a"}, 1, "a")]


def selector(o):
    return ins.semantic_similarity_selector(examples(), py_embedder(o), "q", 1)


# Each construction gets the Python object and gives the handle built over it.
CONSTRUCTIONS = {
    # memory strategies
    "recency memory over a Python store": lambda o: mem.recency_memory_strategy(py_store(o), 5),
    "summarising memory over a Python strategy": lambda o: mem.summarizing_memory_strategy(py_memory(o), 100),
    "chained memory over a Python strategy": lambda o: mem.chained_memory_strategy([py_memory(o)]),
    # personas
    "composite persona with a Python layer": lambda o: per.composite_persona_strategy([(py_persona(o), 1.0)]),
    "composite persona with a Python reconciler": from_registry(
        reg(g.register_persona_reconciler_factory),
        lambda: per.composite_persona_strategy([(per.static_persona_strategy("x"), 1.0)], "k")),
    # retrievers
    "multi-query retriever": lambda o: ret.multi_query_retriever(py_retriever(o)),
    "ensemble retriever": lambda o: ret.ensemble_retriever([bm25(), py_retriever(o)]),
    "parent-document retriever": lambda o: ret.parent_document_retriever(py_retriever(o), []),
    "compression retriever": lambda o: ret.contextual_compression_retriever(py_retriever(o)),
    "embeddings filter over a Python retriever": lambda o: ret.embeddings_filter(py_retriever(o), emb.mock_embedder(4)),
    "embeddings filter with a Python embedder": lambda o: ret.embeddings_filter(bm25(), py_embedder(o)),
    "time-weighted retriever": lambda o: ret.time_weighted_retriever(py_retriever(o)),
    "self-query retriever": lambda o: ret.self_query_retriever(py_retriever(o)),
    "vector retriever with a Python embedder": lambda o: ret.vector_retriever(
        mem.in_memory_long_store(), py_embedder(o), mem.Namespace([]), 3),
    "retriever as a callable": lambda o: ret.multi_query_retriever(py_retriever(o)).as_callable(),
    # ingestion and embeddings
    "ingest pipeline over a Python loader": pipeline(loader=py_loader),
    "ingest pipeline over a Python embedder": pipeline(embedder=py_embedder),
    "ingest pipeline over a Python splitter": pipeline(splitter=py_splitter),
    "ingest pipeline over a Python cache": pipeline(cache=py_kv),
    "cached embedder over a Python embedder": lambda o: ing.cached_embedder(py_embedder(o), ing.in_memory_kv_cache()),
    "cached embedder over a Python cache": lambda o: ing.cached_embedder(emb.mock_embedder(4), py_kv(o)),
    "semantic splitter": lambda o: ing.semantic_splitter(py_embedder(o)),
    "semantic example selector": selector,
    "few-shot template over a semantic selector": lambda o: ins.FewShotChatTemplate(
        ins.ChatPromptTemplate.from_messages([ins.MessageTemplate.user("{q}")]), selector(o),
        ins.ChatPromptTemplate.from_messages([ins.MessageTemplate.user("{q}")])),
    # parsers
    "repair model": py_repair,
    "output-fixing parser": lambda o: par.output_fixing_parser(par.JsonParser().to_parser(), py_repair(o)),
    "retry-with-error parser": lambda o: par.retry_with_error_parser(par.JsonParser().to_parser(), py_repair(o), "p"),
    # callable decorators and fan-outs
    "retry": lambda o: cal.with_retry(py_callable(o)),
    "timeout": lambda o: cal.with_timeout(py_callable(o), 1000),
    "fallbacks": lambda o: cal.with_fallbacks(Callable.identity(), [py_callable(o)]),
    "config": lambda o: cal.with_config(py_callable(o), run_name="r"),
    "fan-out": lambda o: cal.fan_out({"a": py_callable(o)}),
    "branch over a Python predicate": lambda o: cal.branch(o.predicate, Callable.identity(), Callable.identity()),
    "branch over a Python callable": lambda o: cal.branch(lambda v: True, py_callable(o), Callable.identity()),
    "built pipeline": lambda o: cal.Pipeline.from_(py_callable(o)).build(),
    "decorators nested": lambda o: cal.with_retry(cal.with_timeout(cal.with_fallbacks(py_callable(o), []), 1000)),
    # organisation units
    "built team": team(py_callable),
    "built department": department(py_callable),
    "built org": org(py_callable),
    "team of decorated callables": team(lambda o: cal.with_retry(py_callable(o))),
    "department builder": unit(n.org.Department, "add_team", team(py_callable), build=False),
    "org builder": unit(n.org.Org, "add_department", department(py_callable), build=False),
    # further Python-backed handles
    "instruction strategy": from_registry(reg(g.register_strategy_factory, "instruction"),
                                          lambda: ins.instruction_strategy_from_factory("k")),
    "task strategy": from_registry(reg(g.register_strategy_factory, "task"), lambda: ins.task_from_factory("k")),
    "behaviour strategy": from_registry(reg(g.register_strategy_factory, "behavior"),
                                        lambda: ins.behavior_from_factory("k")),
    "loop strategy over a Python callable": lambda o: n.harness.loop_strategy_from_callable(py_callable(o)),
    "loop harness over a Python loop": lambda o: CLASSES["harness.Harness"](
        n.harness.HarnessSpec("h", "1.0.0"), n.harness.loop_strategy_from_callable(py_callable(o)),
        n.harness.iteration_cap(1)),
    "loop harness as a callable": lambda o: CLASSES["harness.Harness"](
        n.harness.HarnessSpec("h", "1.0.0"), n.harness.loop_strategy_from_callable(py_callable(o)),
        n.harness.iteration_cap(1)).as_callable(),
    "ingest pipeline builder": lambda o: ing.IngestPipeline().loader(py_loader(o)),
    "semantic model-turn cache": lambda o: n.cache.semantic_llm_cache(py_embedder(o), 0.9),
    "tracer": from_registry(reg(g.register_tracer_factory), lambda: n.observability.tracer_from_factory("k")),
    "conversation agent": from_registry(reg(g.register_conversation_agent_factory),
                                        lambda: n.voice.conversation_agent_from_factory("k")),
}


def build_cycle(make):
    """The Guest keeping the handle built over it; the weak reference to the Guest."""
    o = Guest()
    o.keep = make(o)
    return weakref.ref(o), type(o.keep)


def dead_after_collect(ref):
    # A running engine task may still hold a share for a moment after its future resolved.
    for _ in range(100):
        gc.collect()
        if ref() is None:
            return True
        asyncio.run(asyncio.sleep(0.005))
    return False


@pytest.mark.parametrize("make", CONSTRUCTIONS.values(), ids=CONSTRUCTIONS.keys())
def test_a_cycle_through_a_composite_value_is_collected(empty_registry, make):
    ref, _ = build_cycle(make)
    o = ref()
    # The handle's traverse reaches the Python object (or the bound method over it).
    assert any(r is o or getattr(r, "__self__", None) is o for r in gc.get_referents(o.keep))
    del o
    assert dead_after_collect(ref)
    assert gc.garbage == []


@pytest.mark.parametrize("make", CONSTRUCTIONS.values(), ids=CONSTRUCTIONS.keys())
def test_repeating_a_composite_cycle_keeps_the_allocated_blocks_flat(empty_registry, make):
    def rounds(k):
        for _ in range(k):
            build_cycle(make)
        gc.collect()

    rounds(300)
    before = sys.getallocatedblocks()
    rounds(3000)
    # A leak of one block per round shows as thousands.
    assert sys.getallocatedblocks() - before < 500


def test_a_composite_shared_with_a_live_handle_stays_until_both_are_gone(empty_registry):
    o = Guest()
    inner = Callable.from_callable(o.method)
    o.keep = cal.with_retry(inner)
    ref = weakref.ref(o)
    del o
    gc.collect()
    # `inner` shares the engine callable: the walk stops there, so nothing is cleared.
    assert ref() is not None
    assert ref().keep.label == "retry(py_callable)"
    del inner
    assert dead_after_collect(ref)


# ---- the class-table check ---------------------------------------------------------------------

CLASSES = {f"{c.__module__.rsplit('.', 1)[1]}.{c.__name__}": c for c in object.__subclasses__()
           if c.__module__.startswith("nuvro_agents._native.")}
# The Harness that from_spec builds shadows the loop one under the same name.
CLASSES["harness.Harness"] = next(c for c in object.__subclasses__() if c.__module__ == "nuvro_agents._native.harness"
                                  and c.__name__ == "Harness" and c is not n.harness.Harness)
CLASSES["harness.Harness[harness_adapters]"] = n.harness.Harness
CLASS_NAME = {c: name for name, c in CLASSES.items()}

# Routines that read an argument there and then and keep nothing of it (a dict, bytes, a path,
# options; a callable's label), so what they give holds no Python object.
READ_ONLY = {
    ("core.MemoryItem", "__new__"), ("host.MCPServerConfig", "__new__"), ("host.ProviderConfig", "__new__"),
    ("voice.ConversationOptions", "__new__"), (None, "audio_bytes"), (None, "capability_match_router"),
    (None, "dialogue_request"), (None, "sfx_request"), (None, "tts_request"), (None, "speak_tool"),
    (None, "transcribe_tool"), (None, "tts_piper"), ("tool.ToolCallParser", "feed"),
    (None, "handoff_tool"), ("tool.HandoffTool", "__new__"), (None, "embedding_tool_strategy"),
}
# Routines bound by hand, which the typed layer does not describe: (owner, name, receiver, result, params).
HAND_BOUND = [
    (None, "with_config_", "none", "callable.Callable", ["callable.Callable", None, None, "object"]),
] + [("ingest.IngestPipeline", step, "exclusive", "object", [cls]) for step, cls in [
    ("loader", "ingest.Loader"), ("splitter", "ingest.Splitter"), ("cache", "ingest.KvCache"),
    ("embedder", "embed.Embedder"), ("long_store", "memory.LongStore")]]
# Classes whose cycles tests/python/test_gc_cycles.py builds.
KNOWN_ELSEWHERE = {"strategy.RoutingTarget", "strategy.ToolRef", "callable.Pipeline", "org.Team", "embed.AnnIndex",
                   "memory.MemoryStore", "memory.LongStore", "agent.Agent", "guest.GuestMemoryStrategy"}


def routines():
    return [r for r in n.core._test_routines() if not r[1].startswith("_test")] + HAND_BOUND


def python_backed_classes(seeds):
    """The classes a routine can make hold a Python object: seeded by `seeds` (the classes of
    handles that read the guest registry) and by every constructor or factory taking a Python
    object; then any routine taking such a class's value passes it on to what it gives, and a
    builder method taking one to its receiver, to the fixed point."""
    rows = [r for r in routines() if (r[0], r[1]) not in READ_ONLY and not r[1].startswith("register_")]
    backed = set(seeds)

    def gives(owner, receiver, result):
        if receiver == "none":
            return result
        return owner if receiver == "exclusive" else None

    for owner, name, receiver, result, params in rows:
        if "object" in params:
            backed.add(gives(owner, receiver, result))
    backed -= {None, "object"}
    changed = True
    while changed:
        changed = False
        for owner, name, receiver, result, params in rows:
            cls = gives(owner, receiver, result)
            if cls not in (None, "object") and cls not in backed and any(p in backed for p in params):
                backed.add(cls)
                changed = True
    return backed


def test_every_class_that_can_hold_a_python_object_collects_cycles_and_has_a_case(empty_registry):
    covered = {CLASS_NAME[build_cycle(m)[1]] for m in CONSTRUCTIONS.values()}
    backed = python_backed_classes(covered)
    without_gc = sorted(c for c in backed if not CLASSES[c].__flags__ & Py_TPFLAGS_HAVE_GC)
    assert without_gc == []
    assert sorted(backed - covered - KNOWN_ELSEWHERE) == []

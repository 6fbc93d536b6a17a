"""A registered object that neither has the adapter's method nor can be called fails as its
adapter says: the strict adapters of `guest` with the resolution's own TypeError naming the
method, the others with Python's AttributeError for the method, each behind the adapter's own
prefix. (Guest tools, which follow a rule of their own, are in test_guest_tools.)"""

import asyncio
import itertools

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import agent as a
from nuvro_agents._native import guest as g

s, I, p, h = n.strategy, n.instruction, n.persona, n.harness
_keys = itertools.count()


class Bare:
    """Neither callable nor holding any adapter method."""
    __slots__ = ()


def missing(method):
    return f"AttributeError: '{{type}}' object has no attribute '{method}'"


def not_callable(method):
    return f"TypeError: guest target is not callable and has no `{method}` method"


def strategy(kind, make, target):
    key = f"k{next(_keys)}"
    g.register_strategy_factory(kind, key, target)
    return make(key), key


def registered(kind, make, target):
    key = f"k{next(_keys)}"
    getattr(g, f"register_{kind}_factory")(key, target)
    return make(key), key


async def failure(work):
    """The text of what `work()` (a call or an awaitable it returns) raised."""
    try:
        r = work()
        if hasattr(r, "__await__"):
            await r
    except Exception as e:  # noqa: BLE001 - the text is what is compared
        return str(e)
    raise AssertionError("no failure")


def _loop_harness():
    return next(t for t in object.__subclasses__()
                if t.__module__ == "nuvro_agents._native.harness" and t.__name__ == "Harness"
                and hasattr(t, "as_callable"))


def item():
    return n.core.MemoryItem("i", n.core.MemoryKind("semantic"), n.core.MemoryNamespace.agent("a"), {})


# ---- one operation per adapter kind, over the target t: (what it fails with, the operation) ----

def on_strategy(kind, build, run, *args):
    return lambda t: run(strategy(kind, build, t)[0], *args)


def on_registered(kind, build, run):
    return lambda t: run(registered(kind, build, t)[0])


def _guest(kind, build, op, arg=None):
    def run(t):
        handle, key = (strategy(kind[9:], build, t) if kind.startswith("strategy:") else registered(kind, build, t))
        return s._test_guest(handle, op, arg)
    return run


class Answers:
    def render(self, ctx, budget):
        return {"system_prompt": "p"}

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        return None

    def applicable(self, ctx, budget):
        return []


def _agent_turn(t):
    """A turn of an agent whose instruction strategy is t (its memory and skills answer)."""
    keys = [f"k{next(_keys)}" for _ in range(3)]
    for kind, key, obj in zip(("instruction", "memory", "skill"), keys, (t, Answers(), Answers())):
        g.register_strategy_factory(kind, key, obj)
    return a.Agent.from_spec(a.AgentSpec("a1", "mock-model"), *keys).run_turn("hi")


def _repair_model(t):
    model = registered("repair_model", n.parser.repair_model_from_factory, t)[0]
    return n.parser.output_fixing_parser(n.parser.JsonParser().to_parser(), model, 1).parse("not json")


def _loop_strategy(t):
    loop = strategy("loop", h.loop_strategy_from_factory, t)[0]
    return _loop_harness()(h.HarnessSpec("h", "1.0.0", 10), loop, h.iteration_cap(2)).run()


class Step:
    def step(self, state):
        return {"kind": "continue", "working_memory": state["iteration"]}


def _adapter_loop(t):
    key = f"k{next(_keys)}"
    g.register_loop_strategy_factory(key, t)
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), key, "iteration_cap:1").run()


def _adapter_termination(t):
    term, loop = f"k{next(_keys)}", f"k{next(_keys)}"
    g.register_loop_strategy_factory(loop, Step())
    g.register_termination_factory(term, t)
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), loop, term).run()


def _agent_sdk(t):
    key = f"k{next(_keys)}"
    g.register_agent_sdk_factory(key, t)
    return n.agent_sdk.AgentSdkHarness.from_python_backend(key).run("p")


def _workflow_callable(t):
    key = f"k{next(_keys)}"
    n.workflow.register_workflow_callable(key, t)
    spec = {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": key}}}
    return n.workflow.WorkflowRunner.from_dict(spec).run(1)


RAISED = [
    ("tool strategy", on_strategy("tool", s.tool_strategy_from_factory, s._test_select),
     "internal: tool strategy select: " + missing("select")),
    ("skill strategy", on_strategy("skill", s.skill_strategy_from_factory, s._test_applicable),
     "internal: skill strategy applicable: " + missing("applicable")),
    ("memory strategy retrieve", on_strategy("memory", s.memory_strategy_from_factory, s._test_retrieve),
     "internal: memory strategy retrieve: " + missing("retrieve")),
    ("memory strategy store", on_strategy("memory", s.memory_strategy_from_factory, s._test_store, item()),
     "internal: memory strategy store: " + missing("store")),
    ("policy strategy", on_strategy("policy", s.policy_strategy_from_factory, s._test_evaluate, s.Policy([])),
     "internal: policy strategy: " + missing("evaluate")),
    ("routing strategy", on_strategy("routing", s.routing_strategy_from_factory, s._test_route),
     "internal: routing strategy: " + missing("route")),
    ("guest instruction", _guest("strategy:instruction", g.build_guest_instruction_strategy, "render"),
     "strategy resolution failed: guest instruction {key}: " + not_callable("render")),
    ("agent's instruction", _agent_turn,
     "strategy resolution failed: guest instruction {key}: " + not_callable("render")),
    ("guest skill strategy", _guest("strategy:skill", g.build_guest_skill_strategy, "applicable"),
     "strategy resolution failed: guest skill {key}: " + not_callable("applicable")),
    ("guest memory strategy retrieve", _guest("strategy:memory", g.build_guest_memory_strategy, "retrieve"),
     "strategy resolution failed: guest memory {key}: " + not_callable("retrieve")),
    ("guest memory strategy store", _guest("strategy:memory", g.build_guest_memory_strategy, "store", item()),
     "strategy resolution failed: guest memory {key}: " + not_callable("store")),
    ("guest persona", _guest("persona", g.build_guest_persona, "resolve"),
     "strategy resolution failed: guest persona {key}: " + not_callable("resolve")),
    ("guest embedder embed", _guest("embedder", g.build_guest_embedder, "embed", "a"),
     "inference call failed: guest embedder {key}: " + not_callable("embed")),
    ("guest embedder embed_batch", _guest("embedder", g.build_guest_embedder, "embed_batch", ["a"]),
     "inference call failed: guest embedder {key}: " + not_callable("embed_batch")),
    ("guest memory store put", _guest("memory", g.build_guest_memory_store, "put", item()),
     "memory operation failed: guest memory_store {key}: " + not_callable("put")),
    ("guest memory store list",
     _guest("memory", g.build_guest_memory_store, "list", (n.core.MemoryNamespace.agent("a"), 1)),
     "memory operation failed: guest memory_store {key}: " + not_callable("list")),
    ("task", on_strategy("task", I.task_from_factory, I._test_resolve),
     "internal: task resolve: " + missing("resolve")),
    ("behavior", on_strategy("behavior", I.behavior_from_factory, I._test_resolve),
     "internal: behavior resolve: " + missing("resolve")),
    ("instruction", on_strategy("instruction", I.instruction_strategy_from_factory, I._test_render),
     "internal: instruction render: " + missing("render")),
    ("persona strategy",
     on_registered("persona", p.persona_strategy_from_factory, lambda x: p._test_resolve(x, None, 10)),
     "internal: persona strategy resolve: " + missing("resolve")),
    ("repair model", _repair_model, "internal: py repair: " + missing("repair")),
    ("embedder", on_registered("embedder", n.embed.embedder_from_factory, lambda x: x.embed("a")),
     "internal: py embedder: " + missing("embed")),
    ("ann index", on_registered("ann_index", n.embed.ann_index_from_factory, lambda x: x.search([1.0], 1)),
     "internal: py ann search: " + missing("search")),
    ("memory store", on_registered("memory", n.memory.memory_store_from_factory,
                                   lambda x: x.list(n.core.MemoryNamespace.agent("a"), 1)),
     "internal: py memory list: " + missing("list")),
    ("long store", on_registered("long_store", n.memory.long_store_from_factory,
                                 lambda x: x.get(n.memory.Namespace(["n"]), "k")),
     "internal: py long_store get: " + missing("get")),
    ("retriever", on_registered("retriever", n.retriever.retriever_from_factory, lambda x: x.retrieve("q")),
     "internal: py retriever: " + missing("retrieve")),
    ("loader", on_registered("loader", n.ingest.loader_from_factory, lambda x: x.load()),
     "internal: py loader: " + missing("load")),
    ("splitter", on_registered("splitter", n.ingest.splitter_from_factory,
                               lambda x: x.split(n.ingest.Document("d", "text"))),
     "internal: py splitter: " + missing("split")),
    ("kv cache", on_registered("kv_cache", n.ingest.kv_cache_from_factory, lambda x: x.get("k")),
     "internal: py kv_cache get: " + missing("get")),
    ("loop strategy", _loop_strategy, "internal: py loop step: " + missing("step")),
    ("adapters' loop", _adapter_loop,
     "strategy resolution failed: guest loop_strategy {key}.step() raised: " + missing("step")),
    ("adapters' termination", _adapter_termination,
     "strategy resolution failed: guest termination {key}.should_terminate() raised: " + missing("should_terminate")),
    ("tracer", on_registered("tracer", n.observability.tracer_from_factory, lambda x: x.flush()),
     "internal: py tracer flush: " + missing("flush")),
    ("vad", on_registered("vad", n.voice_extras.vad_from_factory, lambda x: x.is_speech([0.0], 16000)),
     "internal: py vad: " + missing("is_speech")),
    ("diarizer", on_registered("diarizer", n.voice_extras.diarizer_from_factory, lambda x: x.diarize([0.0], 16000)),
     "internal: py diarizer: " + missing("diarize")),
    ("phonemizer", on_registered("phonemizer", n.voice_extras.phonemizer_from_factory, lambda x: x.phonemize("hi")),
     "internal: py phonemizer: " + missing("phonemize")),
    ("conversation agent",
     on_registered("conversation_agent", n.voice.conversation_agent_from_factory, lambda x: x.respond("hi")),
     "internal: py conversation agent: " + missing("respond")),
    ("agent-sdk backend", _agent_sdk, "agent-sdk error: run: " + missing("run")),
    ("workflow callable", _workflow_callable, "workflow error: guest callable: " + missing("call")),
]

# Neither callable nor holding a method: an instance of a class, and a plain int.
TARGETS = [(Bare, "Bare"), (lambda: 5, "int")]


@pytest.mark.asyncio
@pytest.mark.parametrize("make_target, type_name", TARGETS, ids=[t[1] for t in TARGETS])
@pytest.mark.parametrize("make, want", [r[1:] for r in RAISED], ids=[r[0] for r in RAISED])
async def test_an_object_without_the_method_fails_as_its_adapter_says(make, want, make_target, type_name,
                                                                      empty_registry):
    start = next(_keys)
    got = await failure(lambda: make(make_target()))
    # The keys made meanwhile; the texts that name theirs name the first one.
    assert got == want.format(key=f"k{start + 1}", type=type_name)


def test_an_embedder_without_dim_reports_the_resolution_error_and_gives_0(empty_registry, capfd):
    g.register_embedder_factory("e", Bare())
    assert s._test_guest(g.build_guest_embedder("e"), "dim") == 0
    assert capfd.readouterr().err == "guest embedder e dim error: " + not_callable("dim") + "\n"


# ---- the agent-SDK backend is the registered object itself, never called as a factory ----------

class Backend:
    async def _items(self):
        yield {"type": "result", "subtype": "success", "result": "ok", "session_id": "s", "num_turns": 1,
               "duration_ms": 1, "total_cost_usd": 0.0}

    def run(self, options, prompt):
        return self._items()

    async def open_session(self, options):
        return "tok"

    async def session_send(self, token, prompt):
        return None

    def session_stream(self, token):
        return self._items()


def backend_factory(calls):
    """A plain function that would make a working backend if it were called."""
    def backend():
        calls.append(1)
        return Backend()
    return backend


def with_open_session(fn):
    fn.open_session = Backend().open_session
    return fn


def _sdk_run(harness):
    return harness.run("p")


def _sdk_open_session(harness):
    return harness.session()


def _sdk_send(harness):
    return harness.session({"initial_prompt": "x"})


SDK = [
    ("run", lambda f: f, _sdk_run, "agent-sdk error: run: AttributeError: 'function' object has no attribute 'run'"),
    ("open_session", lambda f: f, _sdk_open_session,
     "agent-sdk error: open_session: AttributeError: 'function' object has no attribute 'open_session'"),
    ("session_send", with_open_session, _sdk_send,
     "agent-sdk error: session_send: AttributeError: 'function' object has no attribute 'session_send'"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("shape, call, want", [r[1:] for r in SDK], ids=[r[0] for r in SDK])
async def test_an_agent_sdk_backend_function_is_not_called_as_a_factory(shape, call, want, empty_registry):
    calls = []
    g.register_agent_sdk_factory("b", shape(backend_factory(calls)))
    harness = n.agent_sdk.AgentSdkHarness.from_python_backend("b")
    assert await failure(lambda: call(harness)) == want
    assert calls == []


@pytest.mark.asyncio
async def test_a_scorer_without_score_notes_the_attribute_error(empty_registry):
    g.register_scorer_factory("k", Bare())
    o = await n.eval.build_guest_async_scorer("k").score(1, 2)
    assert (o.passed, o.score, o.note) == (False, 0.0, "guest scorer k call: " + missing("score").format(type="Bare"))


def test_a_tracer_without_on_event_is_skipped(empty_registry):
    tracer = registered("tracer", n.observability.tracer_from_factory, Bare())[0]
    bus = n.observability.EventBus()
    seen = []
    bus.subscribe(seen.append)
    bus.emit_run("backpressure", "r")

    async def main():
        return await tracer.on_event(seen[0])
    assert asyncio.run(main()) is None


def _warn_termination():
    class Loop:
        def step(self, state):
            return state["iteration"]
    g.register_strategy_factory("loop", "l", Loop())
    term = strategy("termination", h.termination_from_factory, Bare())[0]
    return _loop_harness()(h.HarnessSpec("h", "1.0.0", 10), h.loop_strategy_from_factory("l"), term).run()


def _warn_reconciler():
    key = f"k{next(_keys)}"
    g.register_persona_reconciler_factory(key, Bare())
    return p._test_resolve(p.composite_persona_strategy([(p.static_persona_strategy("A"), 1)], key), None, 10)


@pytest.mark.parametrize("make, method", [(_warn_termination, "should_terminate"), (_warn_reconciler, "reconcile")],
                         ids=["lenient termination", "persona reconciler"])
def test_adapters_that_warn_name_the_attribute_error(make, method, empty_registry, capfd):
    async def main():
        return await make()
    asyncio.run(main())
    err = capfd.readouterr().err
    assert missing(method).format(type="Bare") in err, err

"""A registered object that neither has the adapter's method nor can be called is used as it is,
so every adapter kind fails with Python's own AttributeError for the method, behind the
adapter's own prefix. (Guest tools, which follow a rule of their own, are in test_guest_tools.)"""

import asyncio
import itertools

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest as g

s, I, p, h = n.strategy, n.instruction, n.persona, n.harness
_keys = itertools.count()


class Bare:
    """Neither callable nor holding any adapter method."""


def missing(method):
    return f"AttributeError: 'Bare' object has no attribute '{method}'"


def strategy(kind, make):
    key = f"k{next(_keys)}"
    g.register_strategy_factory(kind, key, Bare())
    return make(key), key


def registered(kind, make):
    key = f"k{next(_keys)}"
    getattr(g, f"register_{kind}_factory")(key, Bare())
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


# ---- one operation per adapter kind: (what it fails with, the operation) ------------------------

def _tool_strategy():
    return s._test_select(strategy("tool", s.tool_strategy_from_factory)[0])


def _skill_strategy():
    return s._test_applicable(strategy("skill", s.skill_strategy_from_factory)[0])


def _memory_retrieve():
    return s._test_retrieve(strategy("memory", s.memory_strategy_from_factory)[0])


def _memory_store():
    return s._test_store(strategy("memory", s.memory_strategy_from_factory)[0], item())


def _policy_strategy():
    return s._test_evaluate(strategy("policy", s.policy_strategy_from_factory)[0], s.Policy([]))


def _routing_strategy():
    return s._test_route(strategy("routing", s.routing_strategy_from_factory)[0])


def _guest(kind, build, op, arg=None):
    def run():
        handle, key = (strategy(kind[9:], build) if kind.startswith("strategy:") else registered(kind, build))
        return s._test_guest(handle, op, arg)
    return run


def _task():
    return I._test_resolve(strategy("task", I.task_from_factory)[0])


def _behavior():
    return I._test_resolve(strategy("behavior", I.behavior_from_factory)[0])


def _instruction():
    return I._test_render(strategy("instruction", I.instruction_strategy_from_factory)[0])


def _persona():
    return p._test_resolve(registered("persona", p.persona_strategy_from_factory)[0], None, 10)


def _repair_model():
    model = registered("repair_model", n.parser.repair_model_from_factory)[0]
    return n.parser.output_fixing_parser(n.parser.JsonParser().to_parser(), model, 1).parse("not json")


def _embedder():
    return registered("embedder", n.embed.embedder_from_factory)[0].embed("a")


def _ann_index():
    return registered("ann_index", n.embed.ann_index_from_factory)[0].search([1.0], 1)


def _memory_store_list():
    return registered("memory", n.memory.memory_store_from_factory)[0].list(n.core.MemoryNamespace.agent("a"), 1)


def _long_store():
    return registered("long_store", n.memory.long_store_from_factory)[0].get(n.memory.Namespace(["n"]), "k")


def _retriever():
    return registered("retriever", n.retriever.retriever_from_factory)[0].retrieve("q")


def _loader():
    return registered("loader", n.ingest.loader_from_factory)[0].load()


def _splitter():
    return registered("splitter", n.ingest.splitter_from_factory)[0].split(n.ingest.Document("d", "text"))


def _kv_cache():
    return registered("kv_cache", n.ingest.kv_cache_from_factory)[0].get("k")


def _loop_strategy():
    loop = strategy("loop", h.loop_strategy_from_factory)[0]
    return _loop_harness()(h.HarnessSpec("h", "1.0.0", 10), loop, h.iteration_cap(2)).run()


class Step:
    def step(self, state):
        return {"kind": "continue", "working_memory": state["iteration"]}


def _adapter_loop():
    key = f"k{next(_keys)}"
    g.register_loop_strategy_factory(key, Bare())
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), key, "iteration_cap:1").run()


def _adapter_termination():
    term, loop = f"k{next(_keys)}", f"k{next(_keys)}"
    g.register_loop_strategy_factory(loop, Step())
    g.register_termination_factory(term, Bare())
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), loop, term).run()


def _tracer():
    return registered("tracer", n.observability.tracer_from_factory)[0].flush()


def _vad():
    return registered("vad", n.voice_extras.vad_from_factory)[0].is_speech([0.0], 16000)


def _diarizer():
    return registered("diarizer", n.voice_extras.diarizer_from_factory)[0].diarize([0.0], 16000)


def _phonemizer():
    return registered("phonemizer", n.voice_extras.phonemizer_from_factory)[0].phonemize("hi")


def _conversation_agent():
    return registered("conversation_agent", n.voice.conversation_agent_from_factory)[0].respond("hi")


def _agent_sdk():
    key = f"k{next(_keys)}"
    g.register_agent_sdk_factory(key, Bare())
    return n.agent_sdk.AgentSdkHarness.from_python_backend(key).run("p")


def _workflow_callable():
    key = f"k{next(_keys)}"
    n.workflow.register_workflow_callable(key, Bare())
    spec = {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": key}}}
    return n.workflow.WorkflowRunner.from_dict(spec).run(1)


RAISED = [
    ("tool strategy", _tool_strategy, "internal: tool strategy select: " + missing("select")),
    ("skill strategy", _skill_strategy, "internal: skill strategy applicable: " + missing("applicable")),
    ("memory strategy retrieve", _memory_retrieve, "internal: memory strategy retrieve: " + missing("retrieve")),
    ("memory strategy store", _memory_store, "internal: memory strategy store: " + missing("store")),
    ("policy strategy", _policy_strategy, "internal: policy strategy: " + missing("evaluate")),
    ("routing strategy", _routing_strategy, "internal: routing strategy: " + missing("route")),
    ("guest instruction", _guest("strategy:instruction", g.build_guest_instruction_strategy, "render"),
     "strategy resolution failed: guest instruction {key}: " + missing("render")),
    ("guest skill strategy", _guest("strategy:skill", g.build_guest_skill_strategy, "applicable"),
     "strategy resolution failed: guest skill {key}: " + missing("applicable")),
    ("guest memory strategy", _guest("strategy:memory", g.build_guest_memory_strategy, "retrieve"),
     "strategy resolution failed: guest memory {key}: " + missing("retrieve")),
    ("guest persona", _guest("persona", g.build_guest_persona, "resolve"),
     "strategy resolution failed: guest persona {key}: " + missing("resolve")),
    ("guest embedder", _guest("embedder", g.build_guest_embedder, "embed", "a"),
     "inference call failed: guest embedder {key}: " + missing("embed")),
    ("guest memory store", _guest("memory", g.build_guest_memory_store, "put", item()),
     "memory operation failed: guest memory_store {key}: " + missing("put")),
    ("task", _task, "internal: task resolve: " + missing("resolve")),
    ("behavior", _behavior, "internal: behavior resolve: " + missing("resolve")),
    ("instruction", _instruction, "internal: instruction render: " + missing("render")),
    ("persona strategy", _persona, "internal: persona strategy resolve: " + missing("resolve")),
    ("repair model", _repair_model, "internal: py repair: " + missing("repair")),
    ("embedder", _embedder, "internal: py embedder: " + missing("embed")),
    ("ann index", _ann_index, "internal: py ann search: " + missing("search")),
    ("memory store", _memory_store_list, "internal: py memory list: " + missing("list")),
    ("long store", _long_store, "internal: py long_store get: " + missing("get")),
    ("retriever", _retriever, "internal: py retriever: " + missing("retrieve")),
    ("loader", _loader, "internal: py loader: " + missing("load")),
    ("splitter", _splitter, "internal: py splitter: " + missing("split")),
    ("kv cache", _kv_cache, "internal: py kv_cache get: " + missing("get")),
    ("loop strategy", _loop_strategy, "internal: py loop step: " + missing("step")),
    ("adapters' loop", _adapter_loop,
     "strategy resolution failed: guest loop_strategy {key}.step() raised: " + missing("step")),
    ("adapters' termination", _adapter_termination,
     "strategy resolution failed: guest termination {key}.should_terminate() raised: " + missing("should_terminate")),
    ("tracer", _tracer, "internal: py tracer flush: " + missing("flush")),
    ("vad", _vad, "internal: py vad: " + missing("is_speech")),
    ("diarizer", _diarizer, "internal: py diarizer: " + missing("diarize")),
    ("phonemizer", _phonemizer, "internal: py phonemizer: " + missing("phonemize")),
    ("conversation agent", _conversation_agent, "internal: py conversation agent: " + missing("respond")),
    ("agent-sdk backend", _agent_sdk, "agent-sdk error: run: " + missing("run")),
    ("workflow callable", _workflow_callable, "workflow error: guest callable: " + missing("call")),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("make, want", [r[1:] for r in RAISED], ids=[r[0] for r in RAISED])
async def test_an_object_without_the_method_fails_with_pythons_attribute_error(make, want, empty_registry):
    start = next(_keys)
    got = await failure(make)
    # The keys made meanwhile; the texts that name theirs name the first one.
    assert got == want.format(key=f"k{start + 1}")


@pytest.mark.asyncio
async def test_a_scorer_without_score_notes_the_attribute_error(empty_registry):
    g.register_scorer_factory("k", Bare())
    o = await n.eval.build_guest_async_scorer("k").score(1, 2)
    assert (o.passed, o.score, o.note) == (False, 0.0, "guest scorer k call: " + missing("score"))


def test_a_tracer_without_on_event_is_skipped(empty_registry):
    tracer = registered("tracer", n.observability.tracer_from_factory)[0]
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
    term = strategy("termination", h.termination_from_factory)[0]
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
    assert missing(method) in err, err

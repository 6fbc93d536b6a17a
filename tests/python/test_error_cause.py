"""An exception raised by user code that the engine turns into its own error comes back as that
error's __cause__: the very object raised, with its traceback reaching the user's function. The
error's type and text stay what they are without it."""

import asyncio
import gc
import itertools
import sys
import traceback

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest as g

s, I, p, h, c = n.strategy, n.instruction, n.persona, n.harness, n.callable
_keys = itertools.count()
_cases = itertools.count()


class UserFailure(Exception):
    """What the user's code raises; one object per case."""


class Bare:
    """Neither callable nor holding any adapter method: the adapter's own failure for that."""


def raiser(exc, coroutine=False):
    """An object answering every adapter method with `user_code`, which raises `exc`."""
    def user_code(*args, **kwargs):
        raise exc

    async def async_user_code(*args, **kwargs):
        raise exc

    class Raiser:
        def __getattr__(self, name):
            if name.startswith("__"):
                raise AttributeError(name)
            return async_user_code if coroutine else user_code
    return Raiser()


def missing(method):
    return f"AttributeError: 'Bare' object has no attribute '{method}'"


def not_callable(method):
    return f"TypeError: guest target is not callable and has no `{method}` method"


def item():
    return n.core.MemoryItem("i", n.core.MemoryKind("semantic"), n.core.MemoryNamespace.agent("a"), {})


def _loop_harness():
    return next(t for t in object.__subclasses__()
                if t.__module__ == "nuvro_agents._native.harness" and t.__name__ == "Harness"
                and hasattr(t, "as_callable"))


class Step:
    def step(self, state):
        return {"kind": "continue", "working_memory": state["iteration"]}


# ---- one operation per adapter kind: make(target, key) starts it over `target` ----------------

def strategy(kind, build, run, *args):
    def make(target, key):
        g.register_strategy_factory(kind, key, target)
        return run(build(key), *args)
    return make


def registered(kind, build, run):
    def make(target, key):
        getattr(g, f"register_{kind}_factory")(key, target)
        return run(build(key))
    return make


def built(kind, build, op, arg=None):
    def make(target, key):
        if kind.startswith("strategy:"):
            g.register_strategy_factory(kind[9:], key, target)
        else:
            getattr(g, f"register_{kind}_factory")(key, target)
        return s._test_guest(build(key), op, arg)
    return make


def _repair_model(target, key):
    g.register_repair_model_factory(key, target)
    model = n.parser.repair_model_from_factory(key)
    return n.parser.output_fixing_parser(n.parser.JsonParser().to_parser(), model, 1).parse("not json")


def _loop_strategy(target, key):
    g.register_strategy_factory("loop", key, target)
    loop = h.loop_strategy_from_factory(key)
    return _loop_harness()(h.HarnessSpec("h", "1.0.0", 10), loop, h.iteration_cap(2)).run()


def _adapter_loop(target, key):
    g.register_loop_strategy_factory(key, target)
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), key, "iteration_cap:1").run()


def _adapter_termination(target, key):
    g.register_loop_strategy_factory(key + "-loop", Step())
    g.register_termination_factory(key, target)
    return h.Harness.from_spec(h.HarnessSpec("h", "1.0.0", 10), key + "-loop", key).run()


def _agent_sdk(target, key):
    g.register_agent_sdk_factory(key, target)
    return n.agent_sdk.AgentSdkHarness.from_python_backend(key).run("p")


def _workflow_callable(target, key):
    n.workflow.register_workflow_callable(key, target)
    spec = {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": key}}}
    return n.workflow.WorkflowRunner.from_dict(spec).run(1)


def _guest_tool(target, key):
    g.register_tool_factory(key, target, n.tool.ToolDescriptor(f"id-{key}", key, "a tool"))
    return n.agent_sdk.invoke_tool(key, {})


class Plain:
    """For the kinds given a function: one raising a ValueError of its own."""
    def call(self, *args):
        raise ValueError("plain")


def stage_of(target):
    """The target's `call` as a pipeline stage's function."""
    return c.Callable.from_callable(target.call, "stage")


def _pipeline_stage(target, key):
    pipeline = c.Pipeline.from_(c.Callable.identity())
    pipeline.then(stage_of(target))
    return pipeline.build().call(1)


def _harness_step(target, key):
    loop = h.loop_strategy_from_callable(stage_of(target))
    return _loop_harness()(h.HarnessSpec("h", "1.0.0", 10), loop, h.iteration_cap(2)).run()


def _mcp_handler(target, key):
    bridge = n.host.McpBridge(n.host.MCPServerConfig("fs", "npx server"))
    bridge.set_mock(target.call)
    return bridge.call("t", {})


# (name, operation, the method it calls first, whether a coroutine from that method is awaited)
KINDS = [
    ("tool strategy", strategy("tool", s.tool_strategy_from_factory, s._test_select), "select", True),
    ("skill strategy", strategy("skill", s.skill_strategy_from_factory, s._test_applicable), "applicable", True),
    ("memory strategy retrieve", strategy("memory", s.memory_strategy_from_factory, s._test_retrieve), "retrieve",
     True),
    ("memory strategy store", strategy("memory", s.memory_strategy_from_factory, s._test_store, item()), "store",
     True),
    ("policy strategy", strategy("policy", s.policy_strategy_from_factory, s._test_evaluate, s.Policy([])),
     "evaluate", False),
    ("routing strategy", strategy("routing", s.routing_strategy_from_factory, s._test_route), "route", True),
    ("guest instruction", built("strategy:instruction", g.build_guest_instruction_strategy, "render"), "render",
     True),
    ("guest skill strategy", built("strategy:skill", g.build_guest_skill_strategy, "applicable"), "applicable",
     True),
    ("guest memory strategy", built("strategy:memory", g.build_guest_memory_strategy, "retrieve"), "retrieve",
     True),
    ("guest persona", built("persona", g.build_guest_persona, "resolve"), "resolve", True),
    ("guest embedder", built("embedder", g.build_guest_embedder, "embed", "a"), "embed", True),
    ("guest memory store", built("memory", g.build_guest_memory_store, "put", item()), "put", True),
    ("task", strategy("task", I.task_from_factory, I._test_resolve), "resolve", True),
    ("behavior", strategy("behavior", I.behavior_from_factory, I._test_resolve), "resolve", True),
    ("instruction", strategy("instruction", I.instruction_strategy_from_factory, I._test_render), "render", True),
    ("persona strategy", registered("persona", p.persona_strategy_from_factory,
                                    lambda x: p._test_resolve(x, None, 10)), "resolve", True),
    ("repair model", _repair_model, "repair", True),
    ("embedder", registered("embedder", n.embed.embedder_from_factory, lambda x: x.embed("a")), "embed", True),
    ("ann index", registered("ann_index", n.embed.ann_index_from_factory, lambda x: x.search([1.0], 1)), "search",
     True),
    ("memory store", registered("memory", n.memory.memory_store_from_factory,
                                lambda x: x.list(n.core.MemoryNamespace.agent("a"), 1)), "list", True),
    ("long store", registered("long_store", n.memory.long_store_from_factory,
                              lambda x: x.get(n.memory.Namespace(["n"]), "k")), "get", True),
    ("retriever", registered("retriever", n.retriever.retriever_from_factory, lambda x: x.retrieve("q")),
     "retrieve", True),
    ("loader", registered("loader", n.ingest.loader_from_factory, lambda x: x.load()), "load", True),
    ("splitter", registered("splitter", n.ingest.splitter_from_factory,
                            lambda x: x.split(n.ingest.Document("d", "text"))), "split", False),
    ("kv cache", registered("kv_cache", n.ingest.kv_cache_from_factory, lambda x: x.get("k")), "get", True),
    ("loop strategy", _loop_strategy, "step", True),
    ("adapters' loop", _adapter_loop, "step", True),
    ("adapters' termination", _adapter_termination, "should_terminate", False),
    ("tracer", registered("tracer", n.observability.tracer_from_factory, lambda x: x.flush()), "flush", True),
    ("vad", registered("vad", n.voice_extras.vad_from_factory, lambda x: x.is_speech([0.0], 16000)), "is_speech",
     False),
    ("diarizer", registered("diarizer", n.voice_extras.diarizer_from_factory,
                            lambda x: x.diarize([0.0], 16000)), "diarize", True),
    ("phonemizer", registered("phonemizer", n.voice_extras.phonemizer_from_factory, lambda x: x.phonemize("hi")),
     "phonemize", True),
    ("conversation agent", registered("conversation_agent", n.voice.conversation_agent_from_factory,
                                      lambda x: x.respond("hi")), "respond", True),
    ("agent-sdk backend", _agent_sdk, "run", False),
    ("workflow callable", _workflow_callable, "call", True),
    ("guest tool", _guest_tool, "invoke", True),
    ("pipeline stage", _pipeline_stage, None, True),
    ("harness step", _harness_step, None, True),
    ("mcp handler", _mcp_handler, None, False),
]


async def failure(work):
    """What `work()` (a call or an awaitable it returns) raised."""
    try:
        r = work()
        if hasattr(r, "__await__"):
            await r
    except Exception as e:  # noqa: BLE001 - the error itself is what is checked
        return e
    raise AssertionError("no failure")


def user_frames(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__) if f.name in ("user_code", "async_user_code")]


# The kinds whose resolution tells a missing method with its own TypeError.
TOLD_BY_RESOLUTION = {"guest instruction", "guest skill strategy", "guest memory strategy", "guest persona",
                      "guest embedder", "guest memory store"}


def reference(name, method):
    """The target of today's failure and what it shows in place of the Python error's display: a
    Bare for the adapters that look `method` up, a Plain for those given a function."""
    if not method:
        return Plain(), "ValueError: plain"
    return Bare(), (not_callable(method) if name in TOLD_BY_RESOLUTION else missing(method))


@pytest.mark.asyncio
@pytest.mark.parametrize("name, make, method", [k[:3] for k in KINDS], ids=[k[0] for k in KINDS])
async def test_the_users_exception_is_the_cause_and_the_text_is_kept(name, make, method, empty_registry):
    key = f"k{next(_keys)}"
    target, shown = reference(name, method)
    plain = await failure(lambda: make(target, key))
    assert str(plain).endswith(shown), str(plain)
    prefix = str(plain)[:-len(shown)]

    exc = UserFailure(f"case {next(_cases)}")
    err = await failure(lambda: make(raiser(exc), key))
    assert type(err) is type(plain)
    assert str(err) == prefix + f"UserFailure: {exc}"
    assert err.__cause__ is exc
    assert user_frames(err.__cause__), traceback.format_tb(err.__cause__.__traceback__)


AWAITED = [k for k in KINDS if k[3]]


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [k[1] for k in AWAITED], ids=[k[0] for k in AWAITED])
async def test_an_exception_raised_in_an_awaited_coroutine_is_the_cause(make, empty_registry):
    exc = UserFailure(f"case {next(_cases)}")
    err = await failure(lambda: make(raiser(exc, coroutine=True), f"k{next(_keys)}"))
    assert str(err).endswith(f"UserFailure: {exc}"), str(err)
    assert err.__cause__ is exc
    assert user_frames(err.__cause__)


@pytest.mark.asyncio
async def test_an_error_the_engine_makes_itself_has_no_cause():
    err = await failure(lambda: n.parser.JsonParser().to_parser().parse("not json"))
    assert str(err) == "tool invocation failed: json parse: expected ident at line 1 column 2"
    assert err.__cause__ is None


def test_a_traceback_printed_from_the_error_shows_the_users_code(empty_registry):
    exc = UserFailure("printed")

    async def main():
        return await failure(lambda: _pipeline_stage(raiser(exc), "k"))
    err = asyncio.run(main())
    printed = "".join(traceback.format_exception(err))
    assert "in user_code" in printed
    assert "The above exception was the direct cause of the following exception" in printed


# ---- nothing is kept: many failures leave the allocated blocks where they were ------------------

def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


def _sync_failures(count):
    def user_code(x, ctx):
        raise UserFailure("again")
    stage = c.Pipeline.from_(c.Callable.from_callable(user_code, "stage")).build()
    for _ in range(count):
        try:
            stage.call_sync(1)
        except n.errors.AgentError as e:
            assert isinstance(e.__cause__, UserFailure)


def _awaited_failures(count):
    async def user_code(args, ctx):
        raise UserFailure("again")
    g.register_tool_factory("t", type("Tool", (), {"invoke": staticmethod(user_code)}),
                            n.tool.ToolDescriptor("id-t", "t", "a tool"))

    async def main():
        for _ in range(count):
            try:
                await n.agent_sdk.invoke_tool("t", {})
            except n.errors.AgentError as e:
                assert isinstance(e.__cause__, UserFailure)
    asyncio.run(main())


@pytest.mark.parametrize("fail", [_sync_failures, _awaited_failures], ids=["in place", "awaited on the loop"])
def test_ten_thousand_failures_keep_nothing(fail, empty_registry):
    fail(500)  # caches and free lists warm
    before = _blocks()
    fail(10_000)
    after = _blocks()
    # One exception, its traceback and frames kept per failure would be tens of thousands.
    assert after - before < 2_000, (before, after)

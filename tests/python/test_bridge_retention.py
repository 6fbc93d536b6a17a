"""What an awaited call keeps once it is done: nothing.

Each awaitable entry below is awaited a few thousand times one after another, every call made while
a context variable holds a value of its own (the bridge copies the caller's context for the call).
Once the calls are done and the collector has run, every value is gone and the interpreter holds no
more allocated blocks than before.
"""

import asyncio
import contextvars
import gc
import itertools
import sys
import weakref

import pytest

from nuvro_agents._native import agent as a
from nuvro_agents._native import cache as ca
from nuvro_agents._native import callable as c
from nuvro_agents._native import core
from nuvro_agents._native import embed as e
from nuvro_agents._native import guest as g
from nuvro_agents._native import harness as h
from nuvro_agents._native import memory as m
from nuvro_agents._native import parser as p
from nuvro_agents._native import workflow as wf

CALLS = 3000
_keys = itertools.count()

# The adapters' Harness replaces this one as the module attribute; the type lives on.
LoopHarness = next(t for t in object.__subclasses__()
                   if t.__module__ == "nuvro_agents._native.harness" and t.__name__ == "Harness"
                   and hasattr(t, "as_callable"))


class Value:
    __slots__ = ("__weakref__",)


def stage(x, ctx):
    return x


async def async_stage(x, ctx):
    await asyncio.sleep(0)
    return x


class Instruction:
    def render(self, ctx, budget):
        return {"system_prompt": "Be brief.", "estimated_tokens": 3}


class Memory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        return None


class Skills:
    def applicable(self, ctx, budget):
        return []


def turn_agent():
    key = f"retention{next(_keys)}"
    for kind, obj in (("instruction", Instruction()), ("memory", Memory()), ("skill", Skills())):
        g.register_strategy_factory(kind, key, obj)
    bot = a.Agent.from_spec(a.AgentSpec("a1", "mock-model"), key, key, key)
    return lambda: bot.run_turn("hello")


def workflow_run():
    key = f"retention{next(_keys)}"

    class Step:
        def call(self, x, ctx):
            return x
    wf.register_workflow_callable(key, Step())
    runner = wf.WorkflowRunner.from_dict(
        {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": key}}})
    return lambda: runner.run(1)


def harness_run():
    key = f"retention{next(_keys)}"

    class Loop:
        def step(self, state):
            return {"done": 1}
    g.register_strategy_factory("loop", key, Loop())
    return LoopHarness(h.HarnessSpec("h1", "1.0.0"), h.loop_strategy_from_factory(key), h.iteration_cap(1)).run


NS = core.MemoryNamespace

# name -> a function made once per test that gives the call: a function starting one awaitable.
ENTRIES = {
    "guest._test_sleep": lambda: lambda: g._test_sleep(0),
    "guest._test_call_guest": lambda: lambda: g._test_call_guest(int),
    "Agent.run_turn": turn_agent,
    "AnnIndex.upsert": lambda: (lambda ix: lambda: ix.upsert(1, [1.0, 0.0]))(e.in_memory_ann_index(2)),
    "AnnIndex.search": lambda: (lambda ix: lambda: ix.search([1.0, 0.0], 1))(e.in_memory_ann_index(2)),
    "AnnIndex.len": lambda: (lambda ix: lambda: ix.len())(e.in_memory_ann_index(2)),
    "Embedder.embed": lambda: (lambda em: lambda: em.embed("text"))(e.mock_embedder(4)),
    "MemoryStore.list": lambda: (lambda st: lambda: st.list(NS.agent("a1"), 1))(m.in_memory_store()),
    "LongStore.get": lambda: (lambda st: lambda: st.get(m.Namespace(["a1"]), "k"))(m.in_memory_long_store()),
    "LlmCache.get": lambda: (lambda cc: lambda: cc.get(ca.CacheKey("m", 1, 2)))(ca.InMemoryLlmCache()),
    "JsonParser.parse": lambda: (lambda jp: lambda: jp.parse('{"a": 1}'))(p.JsonParser()),
    "with_timeout_": lambda: (lambda t: lambda: t.call(1))(c.with_timeout_(c.Callable.from_callable(stage), 60000)),
    "with_retry_ around an async def stage":
        lambda: (lambda t: lambda: t.call(1))(c.with_retry_(c.Callable.from_callable(async_stage))),
    "WorkflowRunner.run": workflow_run,
    "Harness.run": harness_run,
    # These finish on the loop's thread without an engine task; they must keep nothing either.
    "Callable.call in place": lambda: (lambda t: lambda: t.call(1))(c.Callable.from_callable(stage)),
    "Callable.call of an async def stage":
        lambda: (lambda t: lambda: t.call(1))(c.Callable.from_callable(async_stage)),
}


async def settle():
    # What engine threads let go of without the interpreter lock is released by the next drain of
    # the loop's queue: two calls that end well after every earlier task has finished.
    for _ in range(2):
        await g._test_sleep(20)
    await asyncio.sleep(0)
    gc.collect()


async def calls_in_fresh_values(call, var, count):
    """`count` awaited calls, each while `var` holds a new Value; the values' weak references."""
    refs = [None] * count
    for i in range(count):
        v = Value()
        refs[i] = weakref.ref(v)
        token = var.set(v)
        try:
            await call()
        finally:
            var.reset(token)
        del v
    return refs


@pytest.mark.parametrize("name", list(ENTRIES))
def test_an_awaited_call_keeps_nothing_of_the_callers_context_once_done(name):
    var = contextvars.ContextVar("request_state")
    call = ENTRIES[name]()

    async def main():
        await calls_in_fresh_values(call, var, 200)  # warm up caches, free lists, the runtimes
        await settle()
        before = sys.getallocatedblocks()
        refs = await calls_in_fresh_values(call, var, CALLS)
        await settle()
        alive = sum(r() is not None for r in refs)
        del refs
        gc.collect()
        return alive, sys.getallocatedblocks() - before

    alive, grown = asyncio.run(main())
    assert alive == 0
    # A reference kept per call keeps at least one block per call (the context copy); what the
    # loop and the interpreter's caches take meanwhile is a few dozen blocks, whatever the count.
    assert grown < CALLS // 10, f"{grown} more blocks after {CALLS} calls"


# Awaitable entries whose call runs as an engine task (the in-place ones never hand the context on).
ENGINE_TASKS = [name for name in ENTRIES if "in place" not in name and "Callable.call" not in name]


@pytest.mark.parametrize("name", ENGINE_TASKS)
def test_the_callers_context_goes_when_its_call_ends_with_no_call_after_it(name):
    # Each call from a task of its own that set the variable, the first ones on a fresh loop: nothing
    # the loop keeps for later calls, nor the last call's leftovers, may hold a caller's context.
    var = contextvars.ContextVar("request_state")
    call = ENTRIES[name]()

    async def one(refs):
        v = Value()
        refs.append(weakref.ref(v))
        var.set(v)
        await call()

    async def main():
        refs = []
        for _ in range(20):
            await asyncio.create_task(one(refs))
        alive = None
        for _ in range(100):  # up to 5 s; no further call meanwhile
            gc.collect()
            alive = [i for i, r in enumerate(refs) if r() is not None]
            if not alive:
                break
            await asyncio.sleep(0.05)
        return alive

    assert asyncio.run(main()) == []

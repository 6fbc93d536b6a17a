"""Guests see the context variables of the call that reached them: a synchronous guest runs in a
copy of the caller's context, as a coroutine does, whichever thread runs it; what a guest sets
stays in its own copy, away from the caller and from the next guest."""
import asyncio
import contextvars

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import callable as c
from nuvro_agents._native import guest as g

Callable, Pipeline = c.Callable, c.Pipeline
VAR = contextvars.ContextVar("request_id", default="unset")


class Seen:
    """What each guest read, in call order; each guest then sets the variable to its own value."""

    def __init__(self):
        self.values = []

    def read_and_set(self):
        self.values.append(VAR.get())
        VAR.set(f"set by guest {len(self.values)}")


def stage(seen):
    def fn(x, ctx):
        seen.read_and_set()
        return x
    return fn


def pipeline(*stages):
    p = Pipeline.from_(stages[0])
    for s in stages[1:]:
        p.then(s)
    return p.build()


# ---- one way in per guest kind: set-up given the record, giving (how it is called, guest calls) ---

def awaited_stage(seen):
    target = Callable.from_callable(stage(seen))
    return "await", lambda: target.call(1), 1


def awaited_stages(seen):
    # Two guests of one call: the second must not see what the first set.
    target = pipeline(Callable.from_callable(stage(seen)), Callable.from_callable(stage(seen)))
    return "await", lambda: target.call(1), 2


def awaited_object_with_invoke(seen):
    class Stage:
        def invoke(self, x, ctx):
            seen.read_and_set()
            return x

    target = Callable.from_callable(Stage())
    return "await", lambda: target.call(1), 1


def awaited_async_stage(seen):
    async def fn(x, ctx):
        await asyncio.sleep(0)
        seen.read_and_set()
        return x

    target = Callable.from_callable(fn)
    return "await", lambda: target.call(1), 1


def awaited_predicate(seen):
    def is_one(x):
        seen.read_and_set()
        return x == 1

    target = c.branch(is_one, Callable.identity(), Callable.identity())
    return "await", lambda: target.call(1), 1


def sync_stage(seen):
    target = Callable.from_callable(stage(seen))
    return "sync", lambda: target.call_sync(1), 1


def sync_stages_across_a_wait(seen):
    # The first stage runs on the calling thread; from the wait on, the rest on the module runtime.
    s = Callable.from_callable(stage(seen))
    target = pipeline(s, c.with_timeout(s, 60000), s)
    return "sync", lambda: target.call_sync(1), 3


def awaited_tool(seen):
    class Tool:
        def invoke(self, args, ctx):
            seen.read_and_set()
            return {"ok": True}

    g.register_tool_factory("ctxvar-tool", Tool(), n.tool.ToolDescriptor("id-ctxvar", "ctxvar-tool", "a tool"))
    return "await", lambda: n.agent_sdk.invoke_tool("ctxvar-tool", {}), 1


def awaited_strategy(seen):
    class Instruction:
        def render(self, ctx, budget):
            seen.read_and_set()
            return {"system_prompt": "s", "estimated_tokens": 1}

    class Memory:
        def retrieve(self, ctx, budget):
            seen.read_and_set()
            return []

        def store(self, item):
            pass

    class Skills:
        def applicable(self, ctx, budget):
            seen.read_and_set()
            return []

    g.register_strategy_factory("instruction", "ctxvar-i", Instruction())
    g.register_strategy_factory("memory", "ctxvar-m", Memory())
    g.register_strategy_factory("skill", "ctxvar-s", Skills())
    bot = n.agent.Agent.from_spec(n.agent.AgentSpec("a", "mock-model"), "ctxvar-i", "ctxvar-m", "ctxvar-s",
                                  inference_provider="mock")
    return "await", lambda: bot.run_turn("hi"), 3


@pytest.mark.parametrize("setup", [
    awaited_stage, awaited_stages, awaited_object_with_invoke, awaited_async_stage, awaited_predicate,
    sync_stage, sync_stages_across_a_wait, awaited_tool, awaited_strategy,
], ids=lambda f: f.__name__)
def test_a_guest_reads_the_callers_context_and_its_own_sets_stay_its_own(setup):
    seen = Seen()
    how, start, guests = setup(seen)

    def caller():
        VAR.set("the caller's")
        return start

    if how == "await":
        async def main():
            await caller()()
            return VAR.get()
        after = asyncio.run(main())
    else:
        # A fresh context, as a caller's thread of its own would have.
        def run():
            caller()()
            return VAR.get()
        after = contextvars.Context().run(run)

    assert seen.values == ["the caller's"] * guests
    assert after == "the caller's"


def test_concurrent_calls_each_carry_their_own_callers_value():
    seen = {}

    def fn(x, ctx):
        seen[x] = VAR.get()
        return x

    target = Callable.from_callable(fn)

    async def one(i):
        VAR.set(f"caller {i}")
        return await target.call(i)

    async def main():
        return await asyncio.gather(*(asyncio.create_task(one(i)) for i in range(8)))

    assert asyncio.run(main()) == list(range(8))
    assert seen == {i: f"caller {i}" for i in range(8)}

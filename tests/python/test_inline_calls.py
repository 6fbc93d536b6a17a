"""Calls that need not wait finish before `call` returns; calls that wait still complete, however
the loop wakes, across closed and new loops, and when cancelled before they started."""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import callable as c

AgentError = n.errors.AgentError
Callable, Pipeline = c.Callable, c.Pipeline


def pipeline(*stages):
    p = Pipeline.from_(stages[0])
    for s in stages[1:]:
        p.then(s)
    return p.build()


def assigned(key, stage):
    p = Pipeline.from_(Callable.identity())
    p.assign(key, stage)
    return p.build()


async def co_stage(x, ctx):
    await asyncio.sleep(0)
    return x + 1


def fail(x, ctx):
    raise ValueError("bad input")


# name: (callable, input, done when call() returns, what the call gives). Engine stages finish in
# place; a synchronous Python stage or predicate runs on an engine thread, so the call waits for it.
CASES = {
    "identity": (lambda: Callable.identity(), 1, True, 1),
    "engine stages": (lambda: assigned("k", c.passthrough()), 5, True, {"input": 5, "k": 5}),
    "python stages": (lambda: pipeline(*[Callable.from_callable(lambda x, ctx: x + 1)] * 3), 1, False, 4),
    "assign": (lambda: assigned("k", Callable.from_callable(lambda x, ctx: 2)), 5, False, {"input": 5, "k": 2}),
    "branch": (lambda: c.branch(lambda x: x > 0, Callable.identity(), Callable.from_callable(fail)), 1, False, 1),
    "fallback to a python stage": (lambda: c.with_fallbacks(Callable.from_callable(fail), [Callable.from_callable(lambda x, ctx: "alt")]), 0, False, "alt"),
    "failing stage": (lambda: pipeline(Callable.identity(), Callable.from_callable(fail)), 0, False,
                      AgentError("internal: py callable: ValueError: bad input")),
    "coroutine stage": (lambda: pipeline(Callable.from_callable(co_stage), Callable.from_callable(lambda x, ctx: x * 10)), 1, False, 20),
    "coroutine after python stages": (lambda: pipeline(Callable.from_callable(lambda x, ctx: x + 1), Callable.from_callable(co_stage)), 1, False, 3),
    "timeout": (lambda: c.with_timeout(Callable.identity(), 1000), 5, False, 5),
}


@pytest.mark.parametrize("name", CASES)
def test_call_is_done_at_once_unless_a_stage_waits_and_gives_what_call_sync_gives(name):
    make, arg, at_once, expected = CASES[name]
    target = make()

    async def main():
        fut = target.call(arg)
        done_now = fut.done()
        try:
            return done_now, await fut
        except AgentError as e:
            return done_now, e

    done_now, got = asyncio.run(main())
    assert done_now == at_once
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
    else:
        assert got == expected
        if "coroutine" not in name:
            assert target.call_sync(arg) == expected


def test_call_without_a_running_loop_runs_nothing():
    seen = []
    target = Callable.from_callable(lambda x, ctx: seen.append(x))
    with pytest.raises(RuntimeError, match="no running event loop"):
        target.call(1)
    assert seen == []


def test_a_stage_run_in_the_callers_thread_sees_a_copy_of_the_callers_context_and_leaves_it_alone():
    import contextvars
    var = contextvars.ContextVar("var", default="unset")

    def stage(x, ctx):
        seen = var.get()
        var.set("set by the stage")
        return seen

    target = pipeline(Callable.from_callable(stage), Callable.from_callable(lambda x, ctx: [x, var.get()]))

    async def main():
        var.set("the caller's")
        got = await target.call(None)
        return got, var.get()

    assert asyncio.run(main()) == (["the caller's", "the caller's"], "the caller's")



def test_call_sync_runs_stages_on_the_calling_thread_until_one_must_wait():
    import threading

    def where(x, ctx):
        return x + [threading.get_native_id()]

    stage = Callable.from_callable(where)
    target = pipeline(stage, stage, c.with_timeout(stage, 60000), stage)
    got = target.call_sync([])
    me = threading.get_native_id()
    assert got[:2] == [me, me]           # in place, one stage after the other
    assert me not in got[2:]             # from the wait on, on the module runtime


SCRIPT = """
import asyncio, gc, json, threading
import nuvro_agents._native as n
C = n.callable.Callable

async def co(x, ctx):
    await asyncio.sleep(0)
    return x

waits = C.from_callable(co)
async def call(target, x):
    return await target.call(x)
sleeps = n.callable.with_retry(C.from_callable(lambda x, ctx: (_ for _ in ()).throw(ValueError("x"))), max_attempts=2, initial_backoff_ms=1)
out = {}
"""

LOOP_CASES = {
    # several loops, one after the other, on one thread: each gets its own wake-up
    "new loops on one thread": """
        out["got"] = [asyncio.run(call(waits, i)) for i in range(5)]
    """,
    # a loop whose add_reader cannot be used is woken with call_soon_threadsafe
    "a loop without add_reader": """
        class NoReader(asyncio.SelectorEventLoop):
            def add_reader(self, *a):
                raise NotImplementedError
        loop = NoReader()
        out["got"] = [loop.run_until_complete(call(waits, i)) for i in range(3)]
        loop.close()
        out["then"] = asyncio.run(call(waits, 9))
    """,
    # a loop closed with a call in flight: the call is dropped; the next loop still works
    "a loop closed with a call in flight": """
        loop = asyncio.new_event_loop()
        async def start():
            return sleeps.call(1)      # fails once, then waits 1 ms on the engine side
        fut = loop.run_until_complete(start())
        loop.close()
        import time; time.sleep(0.1)
        gc.collect()
        out["got"] = asyncio.run(call(waits, 7))
    """,
    # cancelled while its coroutine stage still runs: the rest never starts, the coroutine ends
    "cancelled before the rest started": """
        seen = []
        async def slow(x, ctx):
            await asyncio.sleep(0.05)
            seen.append(x)
            return x
        after = []
        p = n.callable.Pipeline.from_(C.from_callable(slow))
        p.then(C.from_callable(lambda x, ctx: after.append(x)))
        p = p.build()
        async def main():
            fut = p.call(1)
            await asyncio.sleep(0)
            fut.cancel()
            await asyncio.sleep(0.2)
            return fut.cancelled()
        out["got"] = [asyncio.run(main()), seen, after]
    """,
    # a coroutine target alone, cancelled while it runs: it runs on, its result is dropped
    "a coroutine target cancelled": """
        seen = []
        async def slow(x, ctx):
            await asyncio.sleep(0.05)
            seen.append(x)
            return x
        target = C.from_callable(slow)
        async def main():
            fut = target.call(1)
            await asyncio.sleep(0)
            fut.cancel()
            await asyncio.sleep(0.2)
            return [fut.cancelled(), await target.call(2)]
        out["got"] = [asyncio.run(main()), seen]
    """,
    # loops in several threads at once
    "loops in threads": """
        res = {}
        def th(k):
            async def main():
                return await asyncio.gather(*(waits.call(k * 100 + i) for i in range(50)))
            res[k] = asyncio.run(main())
        ts = [threading.Thread(target=th, args=(k,)) for k in range(4)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        out["got"] = [res[k] == [k * 100 + i for i in range(50)] for k in range(4)]
    """,
}

LOOP_EXPECTED = {
    "new loops on one thread": {"got": [0, 1, 2, 3, 4]},
    "a loop without add_reader": {"got": [0, 1, 2], "then": 9},
    "a loop closed with a call in flight": {"got": 7},
    "cancelled before the rest started": {"got": [True, [1], []]},
    "a coroutine target cancelled": {"got": [[True, 2], [1, 2]]},
    "loops in threads": {"got": [True] * 4},
}


@pytest.mark.parametrize("case", LOOP_CASES)
def test_waiting_calls_complete_however_the_loop_is_woken(case):
    body = textwrap.dedent(SCRIPT) + textwrap.dedent(LOOP_CASES[case]) + "print(json.dumps(out))\n"
    r = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == LOOP_EXPECTED[case]
    assert "Traceback" not in r.stderr and "never awaited" not in r.stderr

"""Ready awaitables (an outcome known when the call returns) and the bridge's running-loop lookup.

A ready awaitable must behave as a finished future does wherever asyncio or a caller meets one;
the lookup must answer exactly as asyncio.get_running_loop, across loops, threads and a fork.
"""

import asyncio
import os
import signal
import threading

import pytest

import nuvro_agents._native as n

g = n.guest


class Boom(Exception):
    pass


# How a caller may consume an awaitable: each gives the value, or raises what the awaitable holds.
CONSUMERS = {
    "await": lambda a: a,
    "await twice": lambda a: _twice(a),
    "ensure_future": lambda a: asyncio.ensure_future(a),
    "gather": lambda a: _first(asyncio.gather(a)),
    "wait_for": lambda a: asyncio.wait_for(a, 5),
    "shield": lambda a: asyncio.shield(a),
    "yield from __await__": lambda a: _yield_from(a),
}


async def _twice(a):
    first = await a
    assert await a is first
    return first


async def _first(gathered):
    return (await gathered)[0]


def _legacy(a):
    return (yield from a.__await__())


async def _yield_from(a):
    # The iterator protocol (what tracers and generator-based code drive), not the send slot.
    gen = _legacy(a)
    try:
        gen.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("a ready awaitable suspended")


@pytest.mark.parametrize("consume", list(CONSUMERS), ids=list(CONSUMERS))
@pytest.mark.parametrize("value", [None, 7, (1, 2), Boom("inside")], ids=["none", "int", "tuple", "exception-value"])
def test_a_ready_value_reaches_every_kind_of_caller(arun, consume, value):
    async def go():
        return await CONSUMERS[consume](g._test_ready(value))

    assert arun(go()) is value


@pytest.mark.parametrize("consume", list(CONSUMERS), ids=list(CONSUMERS))
def test_a_ready_error_is_raised_at_await_time_by_every_kind_of_caller(arun, consume):
    exc = Boom("late")

    async def go():
        ready = g._test_ready_raising(exc)  # nothing is raised when it is made
        with pytest.raises(Boom) as got:
            await CONSUMERS[consume](ready)
        return got.value

    assert arun(go()) is exc


def test_a_ready_awaitable_answers_as_a_finished_future(arun):
    exc = Boom("x")

    async def go():
        ok, bad = g._test_ready(5), g._test_ready_raising(exc)
        assert (ok.done(), ok.cancelled(), ok.cancel(), ok.result(), ok.exception()) == (True, False, False, 5, None)
        assert (bad.done(), bad.cancelled(), bad.cancel(), bad.exception()) == (True, False, False, exc)
        with pytest.raises(Boom):
            bad.result()
        # Still the same outcome after all that.
        assert await ok == 5
        with pytest.raises(Boom):
            await bad

    arun(go())


def test_a_ready_awaitable_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        type(g._test_ready(1))()


def test_the_running_loop_is_asyncios_answer_in_and_out_of_loops_and_threads():
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        g._test_running_loop()
    seen = []

    async def probe():
        seen.append(g._test_running_loop() is asyncio.get_running_loop())

    for _ in range(3):  # a new loop each time: no answer outlives its loop
        asyncio.run(probe())
        with pytest.raises(RuntimeError, match="^no running event loop$"):
            g._test_running_loop()

    def other_thread():
        try:
            g._test_running_loop()
        except RuntimeError as e:
            seen.append(str(e))
        asyncio.run(probe())

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()

    async def nested():
        outer = asyncio.get_running_loop()
        inner = asyncio.new_event_loop()
        try:
            # A loop run on another thread meanwhile does not change this thread's answer.
            th = threading.Thread(target=lambda: inner.run_until_complete(probe()))
            th.start()
            th.join()
        finally:
            inner.close()
        seen.append(g._test_running_loop() is outer)

    asyncio.run(nested())
    assert seen == [True] * 3 + ["no running event loop", True, True, True]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")  # the point, 3.12+
def test_a_forked_child_sees_no_running_loop_of_its_parent():
    async def go():
        g._test_running_loop()  # answered once in the parent
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            # A child stuck in the fork (the sanitizer build's allocator is not safe for it) ends
            # instead of keeping the parent's wait for ever.
            signal.alarm(20)
            try:
                g._test_running_loop()
                os.write(w, b"found")
            except RuntimeError as e:
                os.write(w, str(e).encode())
            finally:
                os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        with os.fdopen(r, "rb") as f:
            return f.read().decode()

    assert asyncio.run(go()) == "no running event loop"

"""Awaited calls whose first steps run on the loop's own thread (the `guest._test_here*` seams): one
that never waits is done when the call returns, one that waits goes on on a lane. Either way Python
sees what a call started on a lane shows: the result through the same future, completions in their
order, cancellation, and an engine thread's view for the guest code the steps call."""

import asyncio
import contextvars
import gc
import threading
import time
import weakref

import pytest

import nuvro_agents._native as n

g = n.guest
AgentError = n.errors.AgentError


def os_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Obj:
    pass


def fails():
    raise ValueError("bad input")


# name: (fn, ms the task waits after calling it, done when the call returns, what awaiting gives)
CASES = {
    "never waits": (lambda: "v", 0, True, "v"),
    "fails without waiting": (fails, 0, True, AgentError("internal: call: ValueError: bad input")),
    "waits": (lambda: "v", 5, False, "v"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_call_is_done_at_once_unless_it_waits_and_gives_its_outcome_through_its_future(name):
    fn, ms, at_once, expected = CASES[name]

    async def main():
        fut = g._test_here(fn, ms)
        done = fut.done()
        try:
            got = await fut
        except AgentError as e:
            got = AgentError(str(e))
        return isinstance(fut, asyncio.Future), fut.get_loop() is asyncio.get_running_loop(), done, got

    is_future, same_loop, done, got = asyncio.run(main())
    assert (is_future, same_loop, done) == (True, True, at_once)
    if isinstance(expected, AgentError):
        assert isinstance(got, AgentError) and str(got) == str(expected)
    else:
        assert got == expected


# What a call started earlier on the same loop is doing when the in-place call finishes.
EARLIER = ["none", "its outcome queued for the loop", "its outcome queued, then cancelled"]


@pytest.mark.parametrize("earlier", EARLIER)
def test_a_call_done_in_place_never_completes_before_earlier_completions_queued_for_the_loop(earlier):
    async def main():
        order = []
        a = None
        if earlier != "none":
            a = g._test_sleep(0, "a")
            a.add_done_callback(lambda f: order.append("a"))
            time.sleep(0.2)  # the loop does not run meanwhile: a's outcome waits in its queue
            if earlier.endswith("cancelled"):
                a.cancel()
        b = g._test_here(lambda: "b", 0)
        b.add_done_callback(lambda f: order.append("b"))
        at_once = b.done()
        got = [await b]
        if a is not None:
            got += await asyncio.gather(a, return_exceptions=True)
        return at_once, got, order

    at_once, got, order = asyncio.run(main())
    if earlier == "none":
        assert (at_once, got, order) == (True, ["b"], ["b"])
    else:
        assert not at_once
        assert order == ["a", "b"]
        assert got[0] == "b"
        assert isinstance(got[1], asyncio.CancelledError) if earlier.endswith("cancelled") else got[1] == "a"


def test_cancelling_a_call_that_went_on_to_a_lane_aborts_its_task_and_releases_what_it_held():
    async def main():
        box = [Obj()]
        ref = weakref.ref(box[0])
        fut = g._test_here(box.pop, 60000)  # the task holds what fn gave for a minute
        pending = not fut.done()
        await asyncio.sleep(0.02)
        fut.cancel()
        t0 = time.monotonic()
        while ref() is not None and time.monotonic() - t0 < 5:
            await g._test_sleep(5)  # every bridge callback empties the pending-release list
            gc.collect()
        try:
            await fut
            cancelled = False
        except asyncio.CancelledError:
            cancelled = True
        return pending, cancelled, ref() is None

    assert asyncio.run(main()) == (True, True, True)


def test_steps_past_the_time_allowed_in_place_run_on_a_lane_never_back_on_the_loop():
    async def main():
        # 40 steps of 20 µs each: well past what runs in place.
        return os_thread_name(), await g._test_here_steps(40, 20)

    loop_thread, names = asyncio.run(main())
    assert names[0] == loop_thread
    lane = [i for i, name in enumerate(names) if name.startswith("nuvro-bridge")]
    assert lane, names
    assert all(name.startswith("nuvro-bridge") for name in names[lane[0]:]), names
    assert set(names[:lane[0]]) == {loop_thread}, names


VAR = contextvars.ContextVar("var", default="unset")


def probe():
    """What guest code sees of the thread it runs on."""
    try:
        asyncio.get_running_loop()
        loop = "running loop"
    except RuntimeError:
        loop = "no running loop"
    try:
        n.callable.Callable.identity().call_sync(1)
        blocking = "blocking call allowed"
    except BaseException as e:
        blocking = type(e).__name__
    return [loop, VAR.get(), blocking]


def test_guest_code_called_in_place_sees_what_it_sees_on_an_engine_thread():
    async def main():
        VAR.set("the caller's")
        here = await g._test_here(probe, 0)
        lane = await g._test_await_if_coroutine(probe)
        return here, lane, VAR.get(), asyncio.get_running_loop() is not None

    here, lane, var_after, loop_after = asyncio.run(main())
    assert here == lane == ["no running loop", "unset", "PanicException"]
    assert (var_after, loop_after) == ("the caller's", True)

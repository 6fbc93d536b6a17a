"""The awaitable bridge: engine tasks handed to asyncio, and Python coroutines awaited by the engine.

The engine-only operations (a sleep, a panic, holding an object) are reached through the `guest`
test seams. What only a new process shows (no runtime started, a clean interpreter exit) runs in a
fresh interpreter.
"""

import asyncio
import contextvars
import gc
import json
import random
import textwrap
import threading
import time
import weakref

import pytest

import nuvro_agents._native as n

g = n.guest


def os_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Obj:
    pass


def test_an_awaitable_resolves_on_the_callers_loop_to_the_engine_result():
    async def main():
        v = Obj()
        fut = g._test_sleep(5, v)
        same_loop = fut.get_loop() is asyncio.get_running_loop()
        return same_loop, (await fut) is v
    assert asyncio.run(main()) == (True, True)


def test_a_delivered_result_is_let_go_while_a_task_the_call_spawned_runs_on():
    async def main():
        v = Obj()
        gone = weakref.ref(v)
        got = await g._test_value_then_detach(v, 30000)
        same = got is v
        del v, got
        await asyncio.sleep(0)  # the loop's handle that woke this task holds the future until then
        gc.collect()
        return same, gone() is None
    assert asyncio.run(main()) == (True, True)

def test_without_a_running_loop_the_call_fails_at_once_and_starts_nothing(run_fresh):
    r = run_fresh(textwrap.dedent("""
        import json, os, sys
        import nuvro_agents._native as n
        class Obj:
            pass
        o = Obj()
        before = sys.getrefcount(o)
        try:
            n.guest._test_hold(o, 0)
            err = None
        except RuntimeError as e:
            err = str(e)
        print(json.dumps({"err": err, "refs_unchanged": sys.getrefcount(o) == before,
               "threads": [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]}))
    """))
    out = json.loads(r.stdout)
    assert out["err"] == "no running event loop"
    assert out["refs_unchanged"]
    assert not [t for t in out["threads"] if t.startswith("nuvro")]  # no runtime was built


def test_a_panic_in_the_engine_task_reaches_the_awaiter_as_the_panic_exception():
    async def main():
        try:
            await g._test_panic("engine blew up")
        except Exception:
            return "caught as Exception"
        except BaseException as e:
            return [type(e).__name__, str(e), type(e).__mro__[1].__name__]
    assert asyncio.run(main()) == ["PanicException", "engine blew up", "BaseException"]


def test_a_completion_that_throws_under_the_engine_task_fails_the_awaiter_as_a_panic():
    async def main():
        try:
            await asyncio.wait_for(g._test_completion_throws("handler blew up"), 10)
        except BaseException as e:
            return [type(e).__name__, str(e)]
    assert asyncio.run(main()) == [
        "PanicException", "a completion the task waited for failed; the task was dropped"]


# name: the call, holding `o` for a minute
HOLDERS = {
    "started on a lane": lambda o: g._test_hold(o, 60000),
    "started in place, gone on to a lane": lambda o: g._test_here(lambda: o, 60000),
}


@pytest.mark.parametrize("name", HOLDERS)
def test_cancelling_the_future_aborts_the_engine_task_and_releases_what_it_held(name):
    async def main():
        o = Obj()
        ref = weakref.ref(o)
        fut = HOLDERS[name](o)
        del o
        pending = not fut.done()
        await asyncio.sleep(0.02)
        fut.cancel()
        t0 = time.monotonic()
        while ref() is not None and time.monotonic() - t0 < 5:
            await g._test_sleep(5)     # every bridge callback empties the pending-release list
            gc.collect()
        return pending, fut.cancelled(), ref() is None
    assert asyncio.run(main()) == (True, True, True)


def test_an_object_dropped_on_a_worker_thread_is_released_by_the_next_holder_of_the_lock():
    async def main():
        o = Obj()
        ref = weakref.ref(o)
        await g._test_hold(o, 1)
        del o
        gc.collect()
        return ref() is None
    assert asyncio.run(main())


def test_many_awaitables_complete_and_cancel_correctly_across_loops_and_threads():
    n_threads, n_calls = 4, 300
    results = {}

    async def one_loop(tid):
        rnd = random.Random(tid)
        futs, keep = [], []
        for i in range(n_calls):
            futs.append(g._test_sleep(rnd.randint(0, 20), (tid, i)))
            keep.append(rnd.random() < 0.5)
        await asyncio.sleep(0.005)
        for f, k in zip(futs, keep):
            if not k:
                f.cancel()
        done = await asyncio.gather(*futs, return_exceptions=True)
        ok = wrong = cancelled = 0
        for i, r in enumerate(done):
            if isinstance(r, asyncio.CancelledError):
                cancelled += 1
            elif r == (tid, i):
                ok += 1
            else:
                wrong += 1
        # a kept call must complete; a cancelled one may have finished first
        results[tid] = {"ok_at_least_kept": ok >= sum(keep), "wrong": wrong, "total": ok + cancelled}

    ths = [threading.Thread(target=lambda t=t: asyncio.run(one_loop(t))) for t in range(n_threads)]
    for t in ths:
        t.start()
    for t in ths:
        t.join(60)
    assert sum(t.is_alive() for t in ths) == 0
    assert results == {t: {"ok_at_least_kept": True, "wrong": 0, "total": n_calls} for t in range(n_threads)}


def test_a_guest_coroutine_runs_on_the_callers_loop_in_a_copy_of_the_callers_context():
    var = contextvars.ContextVar("var", default="unset")

    async def guest():
        await asyncio.sleep(0.001)
        seen = var.get()
        var.set("changed by the guest")
        return {"seen": seen, "thread": threading.get_ident()}

    async def main(label):
        var.set(label)
        got = await g._test_call_guest(lambda: guest())
        return got, threading.get_ident(), var.get()

    outs = {}
    ths = [threading.Thread(target=lambda label=f"loop-{i}": outs.__setitem__(label, asyncio.run(main(label))))
           for i in range(3)]
    for t in ths:
        t.start()
    for t in ths:
        t.join(30)
    assert [{"label": k, "seen": v[0]["seen"], "same_thread": v[0]["thread"] == v[1], "caller_after": v[2]}
            for k, v in sorted(outs.items())] == [
        {"label": f"loop-{i}", "seen": f"loop-{i}", "same_thread": True, "caller_after": f"loop-{i}"}
        for i in range(3)
    ]


CALL_GUEST_CASES = {
    # name: (the guest function's body, expected outcome of _test_call_guest / _test_await_if_coroutine);
    # the body runs on an engine thread, where LOOP is the caller's loop
    "plain value": ("return {'b': 1, 'a': [1, 2]}",
                    ["ok", {"a": [1, 2], "b": 1}], ["ok", "{'b': 1, 'a': [1, 2]}"]),
    "coroutine value": ("async def co():\n    return 5\nreturn co()", ["ok", 5], ["ok", "5"]),
    "coroutine raising": ("async def co():\n    raise ValueError('bad input')\nreturn co()",
                          ["err", "RuntimeError", "ValueError: bad input"],
                          ["err", "AgentError", "internal: await: ValueError: bad input"]),
    "exception whose str fails": (
        "class E(Exception):\n    def __str__(self):\n        raise TypeError('no')\n"
        "async def co():\n    raise E()\nreturn co()",
        ["err", "RuntimeError", "guest.<locals>.E: <exception str() failed>"],
        ["err", "AgentError", "internal: await: guest.<locals>.E: <exception str() failed>"]),
    "an asyncio future is a plain value": (
        "f = LOOP.create_future()\nf.set_result(1)\nreturn f",
        ["err", "TypeError", "Object of type Future is not JSON serializable"], ["ok", "<Future finished result=1>"]),
    "the guest task cancelled": (
        "async def co():\n    asyncio.current_task().cancel('stop')\n    await asyncio.sleep(1)\nreturn co()",
        ["err", "RuntimeError", "CancelledError: stop"], ["err", "AgentError", "internal: await: CancelledError: stop"]),
}



@pytest.mark.parametrize("name", list(CALL_GUEST_CASES))
def test_guest_results_and_failures_through_both_coroutine_aware_calls(name):
    body, via_call_guest, via_await_if = CALL_GUEST_CASES[name]

    async def main():
        ns = {"asyncio": asyncio, "LOOP": asyncio.get_running_loop()}
        exec("def guest():\n" + textwrap.indent(body, "    "), ns)
        row = []
        for seam, show in ((g._test_call_guest, lambda v: v), (g._test_await_if_coroutine, repr)):
            try:
                row.append(["ok", show(await seam(ns["guest"]))])
            except Exception as e:
                row.append(["err", type(e).__name__, str(e)])
        return row
    assert asyncio.run(main()) == [via_call_guest, via_await_if]


def test_cancelling_the_engine_side_lets_the_guest_coroutine_finish_quietly(capfd):
    finished = []

    async def guest():
        await asyncio.sleep(0.05)
        finished.append(True)
        return 1

    async def main():
        fut = g._test_call_guest(lambda: guest())
        await asyncio.sleep(0.01)
        fut.cancel()
        await asyncio.sleep(0.2)
        return fut.cancelled()
    assert asyncio.run(main())
    assert finished == [True]
    assert "Traceback" not in capfd.readouterr().err


def test_a_synchronous_wait_runs_on_the_module_runtime_where_no_loop_runs():
    names = []

    def plain():
        names.append(os_thread_name())
        return [1, 2]

    async def co():
        return 1
    assert g._test_call_guest_blocking(plain) == [1, 2]
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        g._test_call_guest_blocking(lambda: co())
    assert names == ["nuvro-agents-py"]


def test_a_thread_the_interpreter_ends_inside_an_entry_point_ends_quietly(run_fresh):
    # The daemon thread is inside an entry point (reading an argument's __index__) when it wants
    # the lock back, and the interpreter, finalizing, ends it there (the last collection's
    # __del__ lets go of the lock meanwhile). It once reported that as a panic, without the lock.
    r = run_fresh(textwrap.dedent("""
        import gc, os, threading, time
        import nuvro_agents._native as n

        class SlowIndex:
            def __index__(self):
                time.sleep(0.3)
                return 0

        class SlowDel:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)

        gc.disable()
        a = SlowDel(); a.me = a
        del a
        threading.Thread(target=lambda: n.guest._test_sleep(SlowIndex()), daemon=True).start()
        time.sleep(0.05)
        print("ok")
    """))
    assert r.stdout == "ok\n"


@pytest.mark.parametrize("round_", range(3))
def test_the_interpreter_exits_cleanly_with_engine_tasks_and_guest_coroutines_in_flight(run_fresh, round_):
    r = run_fresh(textwrap.dedent("""
        import asyncio, threading, time
        import nuvro_agents._native as n
        g = n.guest
        class Obj:
            pass
        started = threading.Event()
        def loop_thread():
            async def guest():
                await asyncio.sleep(10)
            async def main():
                for i in range(200):
                    g._test_sleep(i %% 40)          # finishing while the interpreter goes down
                    g._test_sleep(60000)           # never finishing
                    g._test_call_guest(lambda: guest())
                    g._test_hold(Obj(), i %% 30)
                started.set()
                while True:                        # engine threads calling Python all the time
                    await asyncio.gather(*(g._test_call_guest(lambda: sum(range(500))) for _ in range(50)))
            asyncio.run(main())
        threading.Thread(target=loop_thread, daemon=True).start()
        started.wait(30)
        time.sleep(0.005 * %d)
        print("ok")
    """) % round_)
    assert r.stdout.strip() == "ok"
    assert "Fatal Python error" not in r.stderr


# ---- calls whose first steps run on the loop's own thread (the `_test_here*` seams) -----------------
# One that never waits is done when the call returns, one that waits goes on on a lane. Either way
# Python sees what a call started on a lane shows: the result through the same future, completions in
# their order, cancellation, and an engine thread's view for the guest code the steps call.

AgentError = n.errors.AgentError


def fails():
    raise ValueError("bad input")


# name: (fn, ms the task waits after calling it, done when the call returns, what awaiting gives)
CASES = {
    "never waits": (lambda: "v", 0, True, "v"),
    "fails without waiting": (fails, 0, True, AgentError("internal: call: ValueError: bad input")),
    "waits": (lambda: "v", 5, False, "v"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_call_is_done_at_once_unless_it_waits_and_gives_its_outcome_through_its_future(name, until_at_once):
    fn, ms, at_once, expected = CASES[name]

    async def main():
        fut = g._test_here(fn, ms)
        done = fut.done()
        try:
            got = await fut
        except AgentError as e:
            got = AgentError(str(e))
        return done, isinstance(fut, asyncio.Future), fut.get_loop() is asyncio.get_running_loop(), got

    done, is_future, same_loop, got = until_at_once(lambda: asyncio.run(main()), at_once)
    assert (is_future, same_loop, done) == (True, True, at_once)
    if isinstance(expected, AgentError):
        assert isinstance(got, AgentError) and str(got) == str(expected)
    else:
        assert got == expected


# name: (an earlier call's outcome waits in the loop's queue, the future cancelled before the loop
# runs, the in-place call done when it returns, the order the futures are done in, their outcomes)
ORDER_CASES = {
    "no earlier call": (False, None, True, ["b"], {"b": "b"}),
    "an earlier outcome queued": (True, None, False, ["a", "b"], {"a": "a", "b": "b"}),
    "an earlier outcome queued, then cancelled": (True, "a", False, ["a", "b"], {"a": "cancelled", "b": "b"}),
    "an earlier outcome queued, the call in place cancelled": (True, "b", False, ["b", "a"],
                                                               {"a": "a", "b": "cancelled"}),
}


@pytest.mark.parametrize("name", ORDER_CASES)
def test_a_call_done_in_place_never_completes_before_earlier_completions_queued_for_the_loop(name, until_at_once):
    earlier, cancel, at_once, order, outcomes = ORDER_CASES[name]

    async def main():
        done = []
        futs = {}
        if earlier:
            futs["a"] = g._test_sleep(0, "a")
            futs["a"].add_done_callback(lambda f: done.append("a"))
            time.sleep(0.2)  # the loop does not run meanwhile: a's outcome waits in its queue
        futs["b"] = g._test_here(lambda: "b", 0)
        futs["b"].add_done_callback(lambda f: done.append("b"))
        b_at_once = futs["b"].done()
        if cancel:
            futs[cancel].cancel()
        got = await asyncio.gather(*futs.values(), return_exceptions=True)
        await asyncio.sleep(0)  # the last done-callbacks run
        return b_at_once, done, {k: "cancelled" if isinstance(v, asyncio.CancelledError) else v
                                 for k, v in zip(futs, got)}

    assert until_at_once(lambda: asyncio.run(main()), at_once) == (at_once, order, outcomes)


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
    assert here == lane == ["no running loop", "the caller's", "PanicException"]
    assert (var_after, loop_after) == ("the caller's", True)

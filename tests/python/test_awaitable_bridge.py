"""The awaitable bridge: engine tasks handed to asyncio, and Python coroutines awaited by the engine.

The engine-only operations (a sleep, a panic, holding an object) are reached through the `guest`
test hooks, which exist only when NUVRO_AGENTS_TEST_HOOKS=1 is set at import, so every case runs
its own script in a fresh interpreter and reports what it saw as JSON on its last line.
"""

import json
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import asyncio, contextvars, gc, json, os, random, sys, threading, time, weakref
    import nuvro_agents._native as n
    g = n.guest

    def os_thread_name():
        with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
            return f.read().strip()

    class Obj:
        pass

    def report(**kw):
        print(json.dumps(kw))
""")


@pytest.fixture
def run(run_fresh):
    """run(body, timeout=120): PRELUDE + body in a fresh interpreter; (its last line as JSON, its stderr)."""
    def run(body, timeout=120):
        r = run_fresh(PRELUDE + textwrap.dedent(body), timeout)
        return json.loads(r.stdout.strip().splitlines()[-1]), r.stderr
    return run


def test_an_awaitable_resolves_on_the_callers_loop_to_the_engine_result(run):
    out, _ = run("""
        async def main():
            v = Obj()
            fut = g._test_sleep(5, v)
            same_loop = fut.get_loop() is asyncio.get_running_loop()
            return same_loop, (await fut) is v
        same_loop, identical = asyncio.run(main())
        report(same_loop=same_loop, identical=identical)
    """)
    assert out == {"same_loop": True, "identical": True}


def test_without_a_running_loop_the_call_fails_at_once_and_starts_nothing(run):
    out, _ = run("""
        o = Obj()
        before = sys.getrefcount(o)
        try:
            g._test_hold(o, 0)
            err = None
        except RuntimeError as e:
            err = str(e)
        report(err=err, refs_unchanged=sys.getrefcount(o) == before,
               threads=[open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")])
    """)
    assert out["err"] == "no running event loop"
    assert out["refs_unchanged"]
    assert not [t for t in out["threads"] if t.startswith("nuvro")]  # no runtime was built


def test_a_panic_in_the_engine_task_reaches_the_awaiter_as_the_panic_exception(run):
    out, _ = run("""
        async def main():
            try:
                await g._test_panic("engine blew up")
            except Exception:
                return "caught as Exception"
            except BaseException as e:
                return [type(e).__name__, str(e), type(e).__mro__[1].__name__]
        report(got=asyncio.run(main()))
    """)
    assert out["got"] == ["PanicException", "engine blew up", "BaseException"]


def test_cancelling_the_future_aborts_the_engine_task_and_releases_what_it_held(run):
    out, _ = run("""
        async def main():
            o = Obj()
            ref = weakref.ref(o)
            fut = g._test_hold(o, 60000)   # would hold it for a minute
            del o
            await asyncio.sleep(0.02)
            fut.cancel()
            t0 = time.monotonic()
            while ref() is not None and time.monotonic() - t0 < 5:
                await g._test_sleep(5)     # every bridge callback empties the pending-release list
                gc.collect()
            return fut.cancelled(), ref() is None, time.monotonic() - t0
        cancelled, released, waited = asyncio.run(main())
        report(cancelled=cancelled, released=released, waited=waited)
    """)
    assert out["cancelled"] and out["released"]
    assert out["waited"] < 5


def test_an_object_dropped_on_a_worker_thread_is_released_by_the_next_holder_of_the_lock(run):
    out, _ = run("""
        async def main():
            o = Obj()
            ref = weakref.ref(o)
            await g._test_hold(o, 1)
            del o
            gc.collect()
            return ref() is None
        report(released=asyncio.run(main()))
    """)
    assert out["released"]


def test_many_awaitables_complete_and_cancel_correctly_across_loops_and_threads(run):
    out, _ = run("""
        N_THREADS, N_CALLS = 4, 300
        results = {}

        async def one_loop(tid):
            rnd = random.Random(tid)
            futs, keep = [], []
            for i in range(N_CALLS):
                marker = (tid, i)
                futs.append(g._test_sleep(rnd.randint(0, 20), marker))
                keep.append(rnd.random() < 0.5)
            await asyncio.sleep(0.005)
            for f, k in zip(futs, keep):
                if not k:
                    f.cancel()
            done = await asyncio.gather(*futs, return_exceptions=True)
            ok = wrong = cancelled = 0
            for i, (k, r) in enumerate(zip(keep, done)):
                if isinstance(r, asyncio.CancelledError):
                    cancelled += 1
                elif r == (tid, i):
                    ok += 1
                else:
                    wrong += 1
            kept = sum(keep)
            # a kept call must complete; a cancelled one may have finished first
            results[tid] = {"ok_at_least_kept": ok >= kept, "wrong": wrong, "total": ok + cancelled}

        def thread_main(tid):
            asyncio.run(one_loop(tid))

        ths = [threading.Thread(target=thread_main, args=(t,)) for t in range(N_THREADS)]
        t0 = time.monotonic()
        for t in ths: t.start()
        for t in ths: t.join(60)
        report(results=results, alive=sum(t.is_alive() for t in ths), seconds=time.monotonic() - t0)
    """)
    assert out["alive"] == 0
    assert len(out["results"]) == 4
    for r in out["results"].values():
        assert r == {"ok_at_least_kept": True, "wrong": 0, "total": 300}


def test_a_guest_coroutine_runs_on_the_callers_loop_in_a_copy_of_the_callers_context(run):
    out, _ = run("""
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
        def thread_main(label):
            outs[label] = asyncio.run(main(label))
        ths = [threading.Thread(target=thread_main, args=(f"loop-{i}",)) for i in range(3)]
        for t in ths: t.start()
        for t in ths: t.join(30)
        report(cases=[{"label": k, "seen": v[0]["seen"], "same_thread": v[0]["thread"] == v[1],
                        "caller_after": v[2]} for k, v in sorted(outs.items())])
    """)
    assert out["cases"] == [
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


def test_guest_results_and_failures_through_both_coroutine_aware_calls(run):
    cases = {k: v[0] for k, v in CALL_GUEST_CASES.items()}
    out, _ = run("""
        cases = %r
        async def main():
            res = {}
            for name, body in cases.items():
                ns = {"asyncio": asyncio, "LOOP": asyncio.get_running_loop()}
                exec("def guest():\\n" + textwrap.indent(body, "    "), ns)
                row = []
                for hook, show in ((g._test_call_guest, lambda v: v), (g._test_await_if_coroutine, repr)):
                    try:
                        row.append(["ok", show(await hook(ns["guest"]))])
                    except Exception as e:
                        row.append(["err", type(e).__name__, str(e)])
                res[name] = row
            return res
        import textwrap
        report(res=asyncio.run(main()))
    """ % cases)
    for name, (_, via_call_guest, via_await_if) in CALL_GUEST_CASES.items():
        assert out["res"][name] == [via_call_guest, via_await_if], name


def test_cancelling_the_engine_side_lets_the_guest_coroutine_finish_quietly(run):
    out, err = run("""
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
        report(cancelled=asyncio.run(main()), finished=finished)
    """)
    assert out == {"cancelled": True, "finished": [True]}
    assert "Traceback" not in err


def test_a_synchronous_wait_runs_on_the_module_runtime_where_no_loop_runs(run):
    out, _ = run("""
        names = []
        def plain():
            names.append(os_thread_name())
            return [1, 2]
        async def co():
            return 1
        first = g._test_call_guest_blocking(plain)
        try:
            g._test_call_guest_blocking(lambda: co())
            err = None
        except RuntimeError as e:
            err = str(e)
        report(first=first, names=names, err=err)
    """)
    assert out == {"first": [1, 2], "names": ["nuvro-agents-py"], "err": "no running event loop"}


@pytest.mark.parametrize("round_", range(3))
def test_the_interpreter_exits_cleanly_with_engine_tasks_and_guest_coroutines_in_flight(run, round_):
    out, err = run("""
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
        report(ok=True)
    """ % round_)
    assert out == {"ok": True}
    assert "Fatal Python error" not in err

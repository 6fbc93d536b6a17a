"""What the cheap Python-stage path must not change: coroutines that cannot run are closed quietly,
an engine thread's kept Python thread state carries no context from one call to the next, and
the interpreter still exits cleanly with threads inside the bridge."""

import contextvars
import json
import subprocess
import sys
import textwrap
import threading

import pytest

from nuvro_agents._native import callable as c

Callable, Pipeline = c.Callable, c.Pipeline

# Each body leaves a coroutine stage that can never run; the script reports every warning that
# reached stderr or the unraisable hook (-W error turns the warning into an unraisable error).
UNSCHEDULABLE = {
    "no loop under call_sync": """
        try:
            Callable.from_callable(co).call_sync(1)
        except n.errors.AgentError as e:
            seen.append(str(e))
    """,
    "the caller's loop closed before the stage ran": """
        async def start():
            return after_slow.call(1)   # never awaited: asyncio.run closes the loop
        fut = asyncio.run(start())
        time.sleep(0.6)
    """,
    "the caller's loop stopped, then closed with the start still queued": """
        loop = asyncio.new_event_loop()
        async def start():
            return after_slow.call(1)
        fut = loop.run_until_complete(start())
        time.sleep(0.6)                 # the stage queues its start on the stopped loop
        loop.close()                    # which drops it unrun
        time.sleep(0.2)
    """,
}

PRELUDE = """
    import asyncio, gc, json, sys, time
    import nuvro_agents._native as n
    Callable, Pipeline = n.callable.Callable, n.callable.Pipeline

    unraisable, seen = [], []
    sys.unraisablehook = lambda u: unraisable.append(f"{type(u.exc_value).__name__}: {u.exc_value}")

    async def co(x, ctx):
        return x

    slow = Callable.from_callable(lambda x, ctx: (time.sleep(0.2), x)[1])
    after_slow = Pipeline.from_(slow)
    after_slow.then(Callable.from_callable(co))
    after_slow = after_slow.build()
"""


@pytest.mark.parametrize("case", UNSCHEDULABLE, ids=list(UNSCHEDULABLE))
def test_a_coroutine_that_cannot_be_scheduled_is_closed_without_a_never_awaited_warning(case):
    body = "".join(textwrap.dedent(part) for part in (PRELUDE, UNSCHEDULABLE[case], """
        gc.collect()
        print(json.dumps({"unraisable": unraisable, "seen": seen}))
    """))
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", body],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["unraisable"] == []
    assert "never awaited" not in r.stderr
    if case == "no loop under call_sync":
        assert out["seen"] == ["internal: py callable inspect: RuntimeError: no running event loop"]


# How the stage is reached under call_sync: alone it runs in place on the calling thread; behind a
# timeout (which must wait on the runtime) it runs on an engine thread.
WHERE = {
    "in place": lambda target: target,
    "on an engine thread": lambda target: c.with_timeout_(target, 60000),
}


@pytest.mark.parametrize("where", WHERE, ids=list(WHERE))
def test_a_stage_keeps_its_threads_state_but_each_call_starts_in_a_fresh_context(where):
    var = contextvars.ContextVar("var", default="unset")
    local = threading.local()

    def stage(x, ctx):
        seen_var, seen_local = var.get(), getattr(local, "owner", None)
        var.set("set by an earlier call")
        local.owner = threading.get_native_id()
        return [seen_var, seen_local, threading.get_native_id()]

    target = WHERE[where](Callable.from_callable(stage))
    rows = [target.call_sync(i) for i in range(200)]
    threads_seen = set()
    for seen_var, seen_local, tid in rows:
        assert seen_var == "unset"
        # a thread that ran a stage before still has the same thread state (so its locals)
        assert seen_local == (tid if tid in threads_seen else None)
        threads_seen.add(tid)
    assert len(threads_seen) < len(rows)  # threads were reused, or the check above proves nothing
    if where == "in place":
        assert threads_seen == {threading.get_native_id()}
    else:
        assert threading.get_native_id() not in threads_seen
    assert var.get() == "unset"  # nothing a stage set reached the caller


@pytest.mark.parametrize("round_", range(3))
def test_the_interpreter_exits_cleanly_while_daemon_threads_block_in_call_sync(round_):
    # asyncio is not imported up front: the first call_sync calls in three threads at once import it
    body = textwrap.dedent("""
        import threading, time
        import nuvro_agents._native as n
        C = n.callable.Callable
        p = n.callable.Pipeline.from_(C.from_callable(lambda x, ctx: [sum(range(200)), x]))
        for _ in range(5):
            p.then(C.from_callable(lambda x, ctx: x))
        p = p.build()
        started = threading.Event()
        def worker():
            while True:
                p.call_sync({"k": list(range(20))})
                started.set()
        for _ in range(3):
            threading.Thread(target=worker, daemon=True).start()
        started.wait(20)
        time.sleep(0.01 * %d)
        print("ok")
    """ % round_)
    r = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, "ok", "")

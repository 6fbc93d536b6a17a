"""Synchronous guests that block (a sleep, a wait for a nested awaited call of the module) hold up
neither other calls nor themselves: the engine thread they block is stood in for by a spare one,
whatever the number of workers or cores."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from nuvro_agents._native import callable as c

# A case that does not finish in this long is a hang: unloaded, each takes a few ms (the ones with a
# sleeper beside them up to its sleep).
BOUND = 15.0

# Run in a subprocess per worker count (read once per process); prints {case: outcome} as JSON.
CASES = textwrap.dedent(
    r"""
    import asyncio, json, os, sys, threading, time
    if os.environ.get("ONE_CPU"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from nuvro_agents._native import callable as c

    BOUND = float(sys.argv[1])
    SLEEP = 2.5
    inner = c.Callable.from_callable(lambda y, ctx: y * 2)  # a sync guest: it needs an engine thread too
    box = {}

    def via_threadsafe(x, ctx):  # sync code handing an awaited call to the caller's loop
        async def go():
            return await inner.call(x)
        return asyncio.run_coroutine_threadsafe(go(), box["loop"]).result()

    def via_run(x, ctx):  # sync code running a loop of its own on the engine thread
        async def go():
            return await inner.call(x)
        return asyncio.run(go())

    nested = {k: c.Callable.from_callable(f) for k, f in (("threadsafe", via_threadsafe), ("run", via_run))}
    started = threading.Event()

    def sleep_stage(x, ctx):
        started.set()
        time.sleep(SLEEP)
        return x

    sleeper = c.Callable.from_callable(sleep_stage)
    quick = c.Callable.from_callable(lambda x, ctx: x + 1)

    async def nested_case(kind, n):
        box["loop"] = asyncio.get_running_loop()
        got = await asyncio.wait_for(asyncio.gather(*[nested[kind].call(i) for i in range(n)]), BOUND)
        return "ok" if got == [2 * i for i in range(n)] else f"wrong: {got!r}"

    async def beside_case(n):
        started.clear()
        slow = asyncio.ensure_future(sleeper.call(-1))
        while not started.is_set():
            await asyncio.sleep(0.005)
        got = await asyncio.wait_for(asyncio.gather(*[quick.call(i) for i in range(n)]), BOUND)
        outcome = "ok"
        if got != [i + 1 for i in range(n)]:
            outcome = f"wrong: {got!r}"
        elif slow.done():
            outcome = "the quick calls waited for the sleeper"
        await asyncio.wait_for(slow, BOUND)
        return outcome

    out = {}
    for case in sys.argv[2:]:
        kind, n = case.split(":")
        try:
            run = beside_case(int(n)) if kind == "beside" else nested_case(kind, int(n))
            out[case] = asyncio.run(run)
        except TimeoutError:
            out[case] = f"hung: not done after {BOUND} s"
        except Exception as e:
            out[case] = f"{type(e).__name__}: {e}"
    print(json.dumps(out), flush=True)
    os._exit(0)  # a hung guest's thread would wait for ever
    """
)

KINDS = ("threadsafe", "run", "beside")
GATHERED = (1, 8, 64)
# (NUVRO_GLUE_WORKERS, bound to one CPU)
SETUPS = {"1 worker": ("1", False), "2 workers": ("2", False), "one per core": (None, False),
          "one core": (None, True)}
_outcomes = {}


def outcomes(setup):
    if setup not in _outcomes:
        workers, one_cpu = SETUPS[setup]
        env = dict(os.environ)
        env.pop("NUVRO_GLUE_WORKERS", None)
        if workers:
            env["NUVRO_GLUE_WORKERS"] = workers
        if one_cpu:
            env["ONE_CPU"] = "1"
        cases = [f"{k}:{n}" for k in KINDS for n in GATHERED]
        proc = subprocess.run([sys.executable, "-c", CASES, str(BOUND), *cases], env=env, capture_output=True,
                              text=True, timeout=2 * BOUND * len(cases) + 60)
        assert proc.returncode == 0, proc.stderr
        _outcomes[setup] = json.loads(proc.stdout.strip().splitlines()[-1])
    return _outcomes[setup]


@pytest.mark.parametrize("n", GATHERED)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("setup", SETUPS)
def test_a_blocking_guest_never_waits_for_itself_nor_holds_up_other_calls(setup, kind, n):
    assert outcomes(setup)[f"{kind}:{n}"] == "ok"


# ---- in this process: calls beside one guest that blocks for a while ---------------------------

SLEEP = 3.0


def quick_calls():
    # Made once the sleeper blocks its lane.
    quick = c.Callable.from_callable(lambda x, ctx: x + 1)
    return lambda i: quick.call(i), lambda i: i + 1, False


def calls_resuming_after_an_engine_timer():
    # Made before the sleeper: each fails its first attempt, and the retry waits for an engine timer,
    # then goes on on its lane, the sleeper's for some.
    seen = set()
    lock = threading.Lock()

    def flaky(x, ctx):
        with lock:
            first = x not in seen
            seen.add(x)
        if first:
            raise ValueError("first attempt")
        return x * 3

    retried = c.with_retry(c.Callable.from_callable(flaky), max_attempts=2, initial_backoff_ms=200)
    return lambda i: retried.call(i), lambda i: i * 3, True


@pytest.mark.parametrize("make", [quick_calls, calls_resuming_after_an_engine_timer],
                         ids=["quick calls", "calls resuming after an engine timer"])
def test_calls_beside_a_blocking_guest_finish_long_before_it(make):
    start, expect, before_the_sleeper = make()
    started = threading.Event()

    def sleep_stage(x, ctx):
        started.set()
        time.sleep(SLEEP)
        return x

    sleeper = c.Callable.from_callable(sleep_stage)
    # Enough calls that some share every lane, the sleeper's too.
    n = max(100, 3 * len(os.sched_getaffinity(0)))

    async def main():
        calls = [asyncio.ensure_future(start(i)) for i in range(n)] if before_the_sleeper else []
        await asyncio.sleep(0.02)
        t0 = time.perf_counter()
        slow = asyncio.ensure_future(sleeper.call(0))
        while not started.is_set():
            await asyncio.sleep(0.005)
        calls = calls or [asyncio.ensure_future(start(i)) for i in range(n)]
        got = await asyncio.wait_for(asyncio.gather(*calls), BOUND)
        waited = time.perf_counter() - t0
        sleeper_done = slow.done()
        await asyncio.wait_for(slow, BOUND)
        return got, waited, sleeper_done

    got, waited, sleeper_done = asyncio.run(main())
    assert got == [expect(i) for i in range(n)]
    assert not sleeper_done and waited < SLEEP / 2, f"the calls waited {waited:.2f} s"


# ---- the threads that stand in for blocked ones ------------------------------------------------

THREADS = textwrap.dedent(
    r"""
    import asyncio, json, os, time
    from nuvro_agents._native import callable as c

    def names():
        out = []
        for t in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{t}/comm") as f:
                    out.append(f.read().strip())
            except FileNotFoundError:
                pass  # ended meanwhile
        return out

    quick = c.Callable.from_callable(lambda x, ctx: x)
    sleeper = c.Callable.from_callable(lambda x, ctx: (time.sleep(1.0), x)[1])

    async def until(done, within=15):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and not done():
            await asyncio.sleep(0.1)

    async def main():
        await asyncio.gather(*[quick.call(i) for i in range(8)])  # every lane started
        # Every thread started so far has named itself, and spares a loaded machine gave these
        # calls have left.
        await asyncio.sleep(0.2)
        await until(lambda: "nuvro-spare" not in names())
        before = names()
        slow = asyncio.gather(*[sleeper.call(i) for i in range(6)])
        await asyncio.sleep(0.5)
        during = names()
        await asyncio.wait_for(slow, 15)
        await until(lambda: "nuvro-spare" not in names() and len(names()) <= len(before))
        return before, during, names()

    before, during, after = asyncio.run(main())
    print(json.dumps({"before": before, "during": during, "after": after}), flush=True)
    """
)


def test_threads_beyond_the_workers_carry_their_own_name_and_exist_only_while_guests_block():
    env = dict(os.environ, NUVRO_GLUE_WORKERS="2")
    proc = subprocess.run([sys.executable, "-c", THREADS], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    # Six guests block on two lanes: four more threads stand in for the blocked ones.
    assert seen["during"].count("nuvro-spare") >= 4, seen["during"]
    assert seen["during"].count("nuvro-bridge") == seen["before"].count("nuvro-bridge"), seen["during"]
    assert "nuvro-spare" not in seen["after"] and len(seen["after"]) <= len(seen["before"]), seen["after"]
    ours = [sorted(t for t in seen[k] if t.startswith("nuvro-")) for k in ("before", "after")]
    assert ours[0] == ours[1]

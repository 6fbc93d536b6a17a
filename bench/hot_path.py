"""The hot path side by side in one run: pipelines against langchain-core's RunnableSequence, the
JSON bridge against the json module, an awaited call that truly suspends against a plain asyncio
future completed from another thread, and agent turns.

Run by hand on a release build (the wheel's level: -DCMAKE_BUILD_TYPE=Release). langchain-core is
not a dependency of the project: install it somewhere throwaway and put it on the path, e.g.

    pip install --target /tmp/lc-bench langchain-core
    PYTHONPATH=/tmp/lc-bench python3 bench/hot_path.py

REPEATS runs (default 5) of each case, taking turns so that load drifting on the machine touches
them alike; each figure is microseconds per call: median (min-max) over the repeats.

    python3 bench/hot_path.py --only CASE --calls N

runs one case N times and nothing else, for counting system calls and context switches per call
(bench/syscalls.sh).
"""

import argparse
import asyncio
import json
import os
import platform
import time

from _common import cpu_model, fmt, goal_line, plain_future

from nuvro_agents._native import agent, context, guest  # noqa: E402
from nuvro_agents._native import callable as nc  # noqa: E402

import agent_turn  # noqa: E402
import json_bridge  # noqa: E402
import pipelines  # noqa: E402

INPUT = pipelines.INPUT
PAYLOAD = json_bridge.PAYLOAD


def per_call_blocking(call, arg):
    def run(n):
        t = time.perf_counter()
        for _ in range(n):
            call(arg)
        return time.perf_counter() - t
    return run


def per_call_awaited(make, arg):
    def run(n):
        async def loop():
            t = time.perf_counter()
            for _ in range(n):
                await make(arg)
            return time.perf_counter() - t
        return asyncio.run(loop())
    return run


async def _sleep0_stage(x, ctx):
    await asyncio.sleep(0)
    return x


def suspending_call():
    c = nc.Callable.from_callable(_sleep0_stage)
    return per_call_awaited(c.call, 1)


def plain_future_from_thread():
    """`await fut` where another thread completes fut with call_soon_threadsafe: what a wake-up
    from a worker thread costs an asyncio program at least."""
    def run(n):
        return asyncio.run(plain_future(n)) * n if n else 0.0
    return run


def turns(width):
    guest.register_strategy_factory("instruction", "bench", agent_turn.Instructions())
    guest.register_strategy_factory("memory", "bench", agent_turn.Memory())
    guest.register_strategy_factory("skill", "bench", agent_turn.Skills())
    bot = agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "bench", "bench", "bench")

    def run(n):
        async def loop():
            t = time.perf_counter()
            if width == 1:
                for _ in range(n):
                    await bot.run_turn("hello")
            else:
                for _ in range(max(1, n // width)):
                    await asyncio.gather(*(bot.run_turn("hello") for _ in range(width)))
            return time.perf_counter() - t
        return asyncio.run(loop())
    return run, (lambda n: max(1, n // width) * width if width > 1 else n)


def cases():
    np, npy = pipelines.native_passthrough(), pipelines.native_python()
    assert np.call_sync(INPUT) == INPUT and npy.call_sync(INPUT) == INPUT
    assert context._test_json_roundtrip(PAYLOAD) == json.loads(json.dumps(PAYLOAD))
    out = {
        "native pass-through, blocking": (per_call_blocking(np.call_sync, INPUT), 2000),
        "native pass-through, awaited": (per_call_awaited(np.call, INPUT), 2000),
        "native python, blocking": (per_call_blocking(npy.call_sync, INPUT), 2000),
        "native python, awaited": (per_call_awaited(npy.call, INPUT), 2000),
    }
    lc = pipelines.lc_pipelines()
    if lc:
        lp, lf = lc
        out.update({
            "lc pass-through, blocking": (per_call_blocking(lp.invoke, INPUT), 200),
            "lc pass-through, awaited": (per_call_awaited(lp.ainvoke, INPUT), 200),
            "lc python, blocking": (per_call_blocking(lf.invoke, INPUT), 200),
            "lc python, awaited": (per_call_awaited(lf.ainvoke, INPUT), 200),
        })
    out.update({
        "bridge 1 KB round trip": (per_call_blocking(context._test_json_roundtrip, PAYLOAD), 20000),
        "json.loads(json.dumps(x))": (per_call_blocking(lambda x: json.loads(json.dumps(x)), PAYLOAD), 20000),
        "awaited call, suspending": (suspending_call(), 2000),
        "plain future from a thread": (plain_future_from_thread(), 2000),
    })
    one, _ = turns(1)
    wide, wide_n = turns(64)
    out["agent turn, one by one"] = (one, 1000)
    out["agent turn, 64 at once"] = (wide, 1024)
    return out, {"agent turn, 64 at once": wide_n}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only")
    ap.add_argument("--calls", type=int)
    ap.add_argument("--repeats", type=int, default=int(os.environ.get("REPEATS", "5")))
    args = ap.parse_args()
    table, counts = cases()
    if args.only:
        run, _ = table[args.only]
        run(args.calls if args.calls is not None else 1000)
        return
    for run, n in table.values():  # warm up every path once
        run(max(1, n // 10))
    samples = {name: [] for name in table}
    for _ in range(args.repeats):
        for name, (run, n) in table.items():
            calls = counts.get(name, lambda n: n)(n)
            samples[name].append(run(n) / calls * 1e6)
    print(f"{cpu_model()}, {os.cpu_count()} cpus, Python {platform.python_version()}, "
          f"{args.repeats} repeats; microseconds per call: median (min-max)")
    for name, s in samples.items():
        print(f"  {name:<32}{fmt(s, 10)}")

    def ratio(a, b):
        if a in samples and b in samples:
            ma = sorted(samples[a])[len(samples[a]) // 2]
            mb = sorted(samples[b])[len(samples[b]) // 2]
            print(f"  {a + ' / ' + b:<70}{ma / mb:8.2f}x")
            return ma / mb
    print("ratios of medians:")
    got = {}
    for kind in ("pass-through", "python"):
        for how in ("blocking", "awaited"):
            got[kind, how] = ratio(f"lc {kind}, {how}", f"native {kind}, {how}")
    ratio("json.loads(json.dumps(x))", "bridge 1 KB round trip")
    ratio("awaited call, suspending", "plain future from a thread")
    if got["python", "awaited"] is not None:
        goal_line(pipelines.PIPELINE_GOAL, [("awaited", got["python", "awaited"], 100, False),
                                            ("blocking", got["python", "blocking"], 75, False)])


if __name__ == "__main__":
    main()

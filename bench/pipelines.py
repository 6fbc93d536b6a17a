"""Ten-stage pipelines, native against langchain-core's RunnableSequence.

Run by hand after `make build`. langchain-core is not a dependency of the project: install it
somewhere throwaway and put it on the path, e.g.

    pip install --target /tmp/lc-bench langchain-core
    PYTHONPATH=/tmp/lc-bench python3 bench/pipelines.py

Four pipelines, each called blocking and awaited, one call at a time:
  native pass-through   Pipeline.from_(identity) + 9 x passthrough()
  native python         10 x Callable.from_callable(lambda x, ctx: x)
  lc pass-through       RunnablePassthrough() | ... (10 stages)
  lc python             RunnableLambda(lambda x: x) | ... (10 stages)
Blocking is call_sync / invoke; awaited is `await call(...)` / `await ainvoke(...)` inside one running
loop. Each figure is microseconds per call: the median (min-max) of REPEATS runs of CALLS calls.
bench/hot_path.py shows these beside the other hot-path figures.
"""

import asyncio
import os
import platform
import statistics
import time

from _common import cpu_model, fmt, goal_line  # first: it puts the built module on the path

from nuvro_agents._native import callable as nc

STAGES = 10
CALLS = int(os.environ.get("CALLS", "2000"))
REPEATS = int(os.environ.get("REPEATS", "5"))
PIPELINE_GOAL = "Python pipelines at least 100x langchain-core awaited and 75x blocking"
INPUT = {"question": "what is the weather in Paris?", "n": 1, "tags": ["a", "b"]}


def native_passthrough():
    p = nc.Pipeline.from_(nc.Callable.identity())
    for _ in range(STAGES - 1):
        p.passthrough()
    return p.build()


def native_python():
    stage = lambda x, ctx: x  # noqa: E731
    p = nc.Pipeline.from_(nc.Callable.from_callable(stage))
    for _ in range(STAGES - 1):
        p.then(nc.Callable.from_callable(stage))
    return p.build()


def lc_pipelines():
    try:
        from langchain_core.runnables import RunnableLambda, RunnablePassthrough
    except ImportError:
        return None
    passthrough = RunnablePassthrough()
    for _ in range(STAGES - 1):
        passthrough = passthrough | RunnablePassthrough()
    fn = RunnableLambda(lambda x: x)
    for _ in range(STAGES - 1):
        fn = fn | RunnableLambda(lambda x: x)
    return passthrough, fn


def median_us(run_once):
    """The samples (microseconds per call) of REPEATS runs."""
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run_once()
        samples.append((time.perf_counter() - start) / CALLS * 1e6)
    return samples


def blocking(call):
    def run_once():
        for _ in range(CALLS):
            call(INPUT)
    return median_us(run_once)


def awaited(call):
    async def loop():
        for _ in range(CALLS):
            await call(INPUT)
    return median_us(lambda: asyncio.run(loop()))


def main():
    np, npy = native_passthrough(), native_python()
    assert np.call_sync(INPUT) == INPUT and npy.call_sync(INPUT) == INPUT
    rows = [
        ("native pass-through", blocking(np.call_sync), awaited(np.call)),
        ("native python", blocking(npy.call_sync), awaited(npy.call)),
    ]
    lc = lc_pipelines()
    if lc:
        lp, lf = lc
        assert lp.invoke(INPUT) == INPUT and lf.invoke(INPUT) == INPUT
        rows += [
            ("lc pass-through", blocking(lp.invoke), awaited(lp.ainvoke)),
            ("lc python", blocking(lf.invoke), awaited(lf.ainvoke)),
        ]

    print(f"{cpu_model()}, {os.cpu_count()} cpus, Python {platform.python_version()}")
    print(f"{STAGES} stages, {REPEATS} x {CALLS} calls, microseconds per call: median (min-max)")
    print(f"{'pipeline':<22}{'blocking':>26}{'awaited':>26}")
    for name, b, a in rows:
        print(f"{name:<22}{fmt(b, 10):>26}{fmt(a, 10):>26}")
    if lc:
        by = {name: (statistics.median(b), statistics.median(a)) for name, b, a in rows}
        for kind in ("pass-through", "python"):
            nb, na = by[f"native {kind}"]
            lb, la = by[f"lc {kind}"]
            print(f"{kind:<22}{lb / nb:>11.1f}x{la / na:>11.1f}x  (langchain-core time / native time)")
        (nb, na), (lb, la) = by["native python"], by["lc python"]
        goal_line(PIPELINE_GOAL, [("awaited", la / na, 100, False), ("blocking", lb / nb, 75, False)])
    else:
        print("langchain-core not importable: only the native figures are shown")


if __name__ == "__main__":
    main()

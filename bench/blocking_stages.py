"""Awaited calls over blocking Python stages, native against langchain-core's RunnableSequence.

Run by hand after `make build`. langchain-core is not a dependency of the project: install it
somewhere throwaway and put it on the path, e.g.

    pip install --target /tmp/lc-bench langchain-core
    PYTHONPATH=/tmp/lc-bench python3 bench/blocking_stages.py

Two rows, each native against langchain-core:
  stages  CALLS calls gathered at once, each a pipeline of STAGES synchronous stages that block
          BLOCK_MS (time.sleep: a blocking HTTP client or database call):
            native  Callable.call of Pipeline(Callable.from_callable(stage) x STAGES)
            lc      ainvoke of RunnableLambda(stage) | ... (STAGES stages)
  turns   TURNS agent turns gathered at once, whose instruction strategy blocks TURN_BLOCK_MS in
          its render (time.sleep), against the mock model:
            native  Agent.run_turn
            lc      ainvoke of RunnableLambda(render) | RunnableLambda(answer)
Each round reports the wall time of the gathered calls, the event loop's longest gap (a 1 ms
ticker task beside them), and how many threads ran the blocking code. Medians (min-max) of ROUNDS
interleaved rounds.
"""

import asyncio
import os
import statistics
import threading
import time

from _common import cpu_model, load_average  # first: it puts the built module on the path

from nuvro_agents._native import agent, guest
from nuvro_agents._native import callable as nc

CALLS = int(os.environ.get("CALLS", "50"))
STAGES = int(os.environ.get("STAGES", "3"))
BLOCK_MS = float(os.environ.get("BLOCK_MS", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
TURNS = int(os.environ.get("TURNS", "50"))
TURN_BLOCK_MS = float(os.environ.get("TURN_BLOCK_MS", "20"))


def blocking_stage(threads):
    def stage(x, ctx=None):
        threads.add(threading.get_ident())
        time.sleep(BLOCK_MS / 1000)
        return x
    return stage


def native_case(threads):
    stage = blocking_stage(threads)
    b = nc.Pipeline.from_(nc.Callable.from_callable(stage))
    for _ in range(STAGES - 1):
        b.then(nc.Callable.from_callable(stage))
    p = b.build()
    return lambda i: p.call(i)


def lc_case(threads):
    try:
        from langchain_core.runnables import RunnableLambda
    except ImportError:
        return None
    stage = blocking_stage(threads)
    chain = RunnableLambda(stage)
    for _ in range(STAGES - 1):
        chain = chain | RunnableLambda(stage)
    return lambda i: chain.ainvoke(i)


class BlockingInstructions:
    def __init__(self, threads):
        self.threads = threads

    def render(self, ctx, budget):
        self.threads.add(threading.get_ident())
        time.sleep(TURN_BLOCK_MS / 1000)
        return {"system_prompt": "You are a concise assistant.", "estimated_tokens": 6}


class Nothing:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


def native_turn_case(threads):
    guest.register_strategy_factory("instruction", "blocking-bench", BlockingInstructions(threads))
    guest.register_strategy_factory("memory", "blocking-bench", Nothing())
    guest.register_strategy_factory("skill", "blocking-bench", Nothing())
    bots = [agent.Agent.from_spec(agent.AgentSpec("bench", "mock"), "blocking-bench", "blocking-bench",
                                  "blocking-bench") for _ in range(TURNS)]
    return lambda i: bots[i].run_turn("hi")


def lc_turn_case(threads):
    try:
        from langchain_core.runnables import RunnableLambda
    except ImportError:
        return None
    render = BlockingInstructions(threads).render
    chain = RunnableLambda(lambda msg: (render(None, None), msg)) | RunnableLambda(lambda p: f"echo: {p[1]}")
    return lambda i: chain.ainvoke("hi")


async def one_round(start, calls):
    gaps = []
    stop = asyncio.Event()

    async def tick():
        last = time.perf_counter()
        while not stop.is_set():
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0.01)
    t0 = time.perf_counter()
    await asyncio.gather(*[start(i) for i in range(calls)])
    wall = time.perf_counter() - t0
    stop.set()
    await ticker
    return wall * 1e3, max(gaps) * 1e3


async def row(title, makers, calls):
    cases = {}
    for name, make in makers:
        threads = set()
        start = make(threads)
        if start is not None:
            cases[name] = (start, threads)
    for start, _ in cases.values():  # first use: threads and pools made outside the measure
        await asyncio.gather(*[start(i) for i in range(calls)])
    walls = {name: [] for name in cases}
    gaps = {name: [] for name in cases}
    for _ in range(ROUNDS):
        for name, (start, _) in cases.items():
            w, g = await one_round(start, calls)
            walls[name].append(w)
            gaps[name].append(g)

    def spread(v):
        return f"{statistics.median(v):8.1f} ({min(v):.1f}-{max(v):.1f})"

    print(title)
    print(f"{'case':8} {'wall ms':>22} {'longest loop gap ms':>24} threads")
    for name, (_, threads) in cases.items():
        print(f"{name:8} {spread(walls[name]):>22} {spread(gaps[name]):>24} {len(threads)}")
    if "lc" in cases:
        ratio = statistics.median(walls["native"]) / statistics.median(walls["lc"])
        print(f"native wall / lc wall: {ratio:.2f} (goal <= 1.5), native loop gap median "
              f"{statistics.median(gaps['native']):.1f} ms, max {max(gaps['native']):.1f} ms (goal < 15)")


async def main():
    print(f"{cpu_model()}, {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable, {load_average()}; "
          f"{ROUNDS} rounds")
    await row(f"stages: {CALLS} calls gathered, {STAGES} stages blocking {BLOCK_MS:g} ms each",
              (("native", native_case), ("lc", lc_case)), CALLS)
    await row(f"turns: {TURNS} turns gathered, an instruction strategy blocking {TURN_BLOCK_MS:g} ms",
              (("native", native_turn_case), ("lc", lc_turn_case)), TURNS)


asyncio.run(main())

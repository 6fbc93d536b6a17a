"""Per-step cost of a linear workflow of 10 invoke steps (each object returns its input), built
with `WorkflowRunner.from_dict` and awaited, beside a langgraph `StateGraph` of 10 pass-through
nodes compiled once and awaited with `ainvoke`. A finished runner replays instead of running, so
every run builds its own runner, and that build is timed with it.

Run by hand after `make build`, with the peer installed out of the tree:
    pip install --target /tmp/lg_bench langgraph
    python3 bench/workflows.py [/tmp/lg_bench]
"""

import asyncio
import statistics
import sys
import time

from _common import cpu_model

from nuvro_agents._native import workflow as wf  # noqa: E402

STEPS = 10
RUNS = 2000
REPEATS = 7


class Echo:
    def call(self, x, ctx):
        return x


def spec():
    ids = [f"s{i:02d}" for i in range(STEPS)]
    return {
        "id": "bench",
        "entry": ids[0],
        "steps": {i: {"kind": "invoke", "callable_key": "echo"} for i in ids},
        "edges": [[a, b] for a, b in zip(ids, ids[1:])],
    }


async def ours():
    s = spec()
    t = time.perf_counter()
    for _ in range(RUNS):
        await wf.WorkflowRunner.from_dict(s).run({"v": 1})
    return (time.perf_counter() - t) / RUNS / STEPS * 1e6


def peer_graph():
    from typing import TypedDict

    from langgraph.graph import END, START, StateGraph

    class State(TypedDict):
        v: int

    g = StateGraph(State)
    names = [f"n{i}" for i in range(STEPS)]
    for n in names:
        g.add_node(n, lambda s: s)
    g.add_edge(START, names[0])
    for a, b in zip(names, names[1:]):
        g.add_edge(a, b)
    g.add_edge(names[-1], END)
    return g.compile()


async def peer(app):
    t = time.perf_counter()
    for _ in range(RUNS):
        await app.ainvoke({"v": 1})
    return (time.perf_counter() - t) / RUNS / STEPS * 1e6


def main():
    if len(sys.argv) > 1:
        sys.path.insert(0, sys.argv[1])
    wf.clear_workflow_registries()
    wf.register_workflow_callable("echo", Echo())
    try:
        app = peer_graph()
    except ImportError:
        app = None
    mine, theirs = [], []
    for _ in range(REPEATS):
        mine.append(asyncio.run(ours()))
        if app is not None:
            theirs.append(asyncio.run(peer(app)))
    print(cpu_model())
    m = statistics.median(mine)
    print(f"nuvro workflow (from_dict + run): {m:.2f} us per step")
    if theirs:
        p = statistics.median(theirs)
        print(f"langgraph ainvoke:                {p:.2f} us per step  ({p / m:.1f}x)")
    else:
        print("langgraph not importable: peer not measured")


if __name__ == "__main__":
    main()

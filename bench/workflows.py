"""Per-step cost of a linear workflow of 10 invoke steps (each object returns its input), built
with `WorkflowRunner.from_dict` and awaited, beside a langgraph `StateGraph` of 10 pass-through
nodes awaited with `ainvoke`. Two rows, each like with like:
  build + run   every run builds its own runner (`from_dict`) / compiles its own graph, timed together
  run           runners built / the graph compiled before the clock starts; only the awaits timed
(A finished runner replays instead of running, so each run needs a runner of its own.) Every
output is checked against the input the echo steps hand on.

Run by hand after `make build`, with the peer installed out of the tree:
    pip install --target /tmp/lg_bench langgraph
    python3 bench/workflows.py [/tmp/lg_bench]
"""

import asyncio
import statistics
import sys
import time

from _common import cpu_model, load_average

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


EXPECTED = {"v": 1}


def check(out):
    if out != EXPECTED:
        raise SystemExit(f"wrong output {out!r}, expected {EXPECTED!r}")


async def ours_built():
    s = spec()
    t = time.perf_counter()
    for _ in range(RUNS):
        check(await wf.WorkflowRunner.from_dict(s).run(dict(EXPECTED)))
    return (time.perf_counter() - t) / RUNS / STEPS * 1e6


async def ours_run():
    s = spec()
    runners = [wf.WorkflowRunner.from_dict(s) for _ in range(RUNS)]
    outs = []
    t = time.perf_counter()
    for r in runners:
        outs.append(await r.run(dict(EXPECTED)))
    dt = time.perf_counter() - t
    for out in outs:
        check(out)
    return dt / RUNS / STEPS * 1e6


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


async def peer_built():
    t = time.perf_counter()
    for _ in range(RUNS):
        check(await peer_graph().ainvoke(dict(EXPECTED)))
    return (time.perf_counter() - t) / RUNS / STEPS * 1e6


async def peer_run(app):
    outs = []
    t = time.perf_counter()
    for _ in range(RUNS):
        outs.append(await app.ainvoke(dict(EXPECTED)))
    dt = time.perf_counter() - t
    for out in outs:
        check(out)
    return dt / RUNS / STEPS * 1e6


def main():
    if len(sys.argv) > 1:
        sys.path.insert(0, sys.argv[1])
    wf.clear_workflow_registries()
    wf.register_workflow_callable("echo", Echo())
    try:
        app = peer_graph()
    except ImportError:
        app = None
    rows = {"build + run": ([], []), "run": ([], [])}
    for _ in range(REPEATS):
        rows["build + run"][0].append(asyncio.run(ours_built()))
        rows["run"][0].append(asyncio.run(ours_run()))
        if app is not None:
            rows["build + run"][1].append(asyncio.run(peer_built()))
            rows["run"][1].append(asyncio.run(peer_run(app)))
    print(f"{cpu_model()}  {load_average()}")
    for name, (mine, theirs) in rows.items():
        m = statistics.median(mine)
        line = f"{name:12s} nuvro {m:8.2f} us per step"
        if theirs:
            p = statistics.median(theirs)
            line += f"; langgraph {p:8.2f} us per step ({p / m:.1f}x)"
        print(line)
    if app is None:
        print("langgraph not importable: peer not measured")


if __name__ == "__main__":
    main()

"""Synchronous Python objects reached by an awaited call run on engine threads: never on the
caller's event-loop thread, without holding up the loop, and side by side when calls are made at
once. Each adapter is driven by one awaited operation over an object that blocks for a while."""
import asyncio
import os
import threading
import time

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest as g

BLOCK = 0.02  # how long each synchronous method blocks (a slow database or HTTP call)
CALLS = 20
# A method run on the loop's thread stalls it for a whole BLOCK, and CALLS of them one after
# another for CALLS blocks. A loaded machine stalls even an idle loop for several ms now and then:
# the bound must hold in one of a few rounds.
MAX_LOOP_GAP = 0.75 * BLOCK
ROUNDS = 3


class Probe:
    """Records, for every blocking method called, its thread and when it ran."""

    def __init__(self):
        self.lock = threading.Lock()
        self.spans = []

    def block(self):
        start = time.perf_counter()
        time.sleep(BLOCK)
        with self.lock:
            self.spans.append((threading.get_ident(), start, time.perf_counter()))

    def most_at_once(self):
        edges = sorted([(s, 1) for _, s, _ in self.spans] + [(e, -1) for _, _, e in self.spans])
        now = most = 0
        for _, step in edges:
            now += step
            most = max(most, now)
        return most


# ---- one way in per adapter: set-up given the probe, giving a function that starts one call ---

def strategies(p):
    class Instruction:
        def render(self, ctx, budget):
            p.block()
            return {"system_prompt": "s", "estimated_tokens": 1}

    class Memory:
        def retrieve(self, ctx, budget):
            p.block()
            return []

        def store(self, item):
            p.block()

    class Skills:
        def applicable(self, ctx, budget):
            p.block()
            return []

    g.register_strategy_factory("instruction", "i", Instruction())
    g.register_strategy_factory("memory", "m", Memory())
    g.register_strategy_factory("skill", "s", Skills())
    bot = n.agent.Agent.from_spec(n.agent.AgentSpec("a", "mock-model"), "i", "m", "s", inference_provider="mock")
    return lambda: bot.run_turn("hi")


def tool(p):
    class Tool:
        def invoke(self, args, ctx):
            p.block()
            return {"ok": True}

    g.register_tool_factory("t", Tool(), n.tool.ToolDescriptor("id-t", "t", "a tool"))
    return lambda: n.agent_sdk.invoke_tool("t", {})


class Index:
    def __init__(self, p):
        self.p = p

    def upsert(self, id, vec):
        self.p.block()

    def search(self, query, k):
        self.p.block()
        return [(1, 0.5)]

    def len(self):
        self.p.block()
        return 1


def ann_index(op):
    def setup(p):
        g.register_ann_index_factory("x", Index(p))
        index = n.embed.ann_index_from_factory("x")
        return {"upsert": lambda: index.upsert(1, [1.0, 0.0]), "search": lambda: index.search([1.0, 0.0], 1),
                "len": index.len}[op]
    return setup


def embedder(op):
    def setup(p):
        class Embedder:
            def embed(self, text):
                p.block()
                return [1.0, 0.0]

            def embed_batch(self, texts):
                p.block()
                return [[1.0, 0.0] for _ in texts]

            def dim(self):
                return 2

        g.register_embedder_factory("e", Embedder())
        e = n.embed.embedder_from_factory("e")
        return {"embed": lambda: e.embed("x"), "embed_batch": lambda: e.embed_batch(["x", "y"])}[op]
    return setup


def retriever(p):
    class Retriever:
        def retrieve(self, query, ctx=None):
            p.block()
            return []

    g.register_retriever_factory("r", Retriever())
    r = n.retriever.retriever_from_factory("r")
    return lambda: r.retrieve("q")


def memory_store(p):
    class Store:
        def list(self, ns, limit):
            p.block()
            return []

    g.register_memory_factory("ms", Store())
    store = n.memory.memory_store_from_factory("ms")
    return lambda: store.list(n.core.MemoryNamespace.agent("a"), 1)


def long_store(p):
    class Store:
        def get(self, ns, key):
            p.block()
            return None

    g.register_long_store_factory("ls", Store())
    store = n.memory.long_store_from_factory("ls")
    return lambda: store.get(n.memory.Namespace([]), "k")


def stage(p):
    def fn(x, ctx):
        p.block()
        return x
    return fn


def callable_alone(p):
    c = n.callable.Callable.from_callable(stage(p))
    return lambda: c.call(1)


def callable_object_with_invoke(p):
    class Stage:
        def invoke(self, x, ctx):
            p.block()
            return x

    c = n.callable.Callable.from_callable(Stage())
    return lambda: c.call(1)


def pipeline(p):
    C = n.callable.Callable
    b = n.callable.Pipeline.from_(C.identity())  # an engine stage first: it may run in place
    b.then(C.from_callable(stage(p)))
    b.then(C.from_callable(stage(p)))
    c = b.build()
    return lambda: c.call(1)


def predicate(p):
    def is_one(x):
        p.block()
        return x == 1

    C = n.callable.Callable
    c = n.callable.branch(is_one, C.identity(), C.identity())
    return lambda: c.call(1)


def workflow_step(p):
    class Step:
        def call(self, x, ctx):
            p.block()
            return x

    n.workflow.register_workflow_callable("step", Step())
    spec = {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": "step"}}}
    return lambda: n.workflow.WorkflowRunner.from_dict(spec).run(1)


def workflow_predicate(p):
    class Step:
        def call(self, x, ctx):
            return x

    def check(v):
        p.block()
        return True

    n.workflow.register_workflow_callable("t", Step())
    n.workflow.register_workflow_callable("f", Step())
    n.workflow.register_workflow_predicate("p", check)
    spec = {"id": "w", "entry": "s",
            "steps": {"s": {"kind": "branch", "predicate_key": "p", "if_true": "t", "if_false": "f"},
                      "t": {"kind": "invoke", "callable_key": "t"}, "f": {"kind": "invoke", "callable_key": "f"}},
            "edges": [["s", "t"], ["s", "f"]]}
    return lambda: n.workflow.WorkflowRunner.from_dict(spec).run(1)


def agent_sdk_backend(p):
    class Backend:
        def run(self, options, prompt):
            p.block()
            return self.messages()

        async def messages(self):
            yield {"type": "result", "subtype": "success", "result": "ok", "session_id": "s", "num_turns": 1,
                   "usage": {"input_tokens": 1, "output_tokens": 1}, "cost_usd": 0.0, "is_error": False}

    g.register_agent_sdk_factory("b", Backend())
    h = n.agent_sdk.AgentSdkHarness.from_python_backend("b")
    return lambda: h.run("p")


ADAPTERS = {
    "strategies (Agent.run_turn)": strategies,
    "tool": tool,
    "ANN index upsert": ann_index("upsert"),
    "ANN index search": ann_index("search"),
    "ANN index len": ann_index("len"),
    "embedder embed": embedder("embed"),
    "embedder embed_batch": embedder("embed_batch"),
    "retriever": retriever,
    "memory store": memory_store,
    "long store": long_store,
    "Callable over a function": callable_alone,
    "Callable over an object with invoke": callable_object_with_invoke,
    "pipeline of Python stages": pipeline,
    "branch predicate": predicate,
    "workflow step": workflow_step,
    "workflow predicate": workflow_predicate,
    "agent-SDK backend": agent_sdk_backend,
}


@pytest.fixture
def clean():
    g.clear_factories()
    n.workflow.clear_workflow_registries()
    yield
    g.clear_factories()
    n.workflow.clear_workflow_registries()


async def gathered_with_ticker(start_all):
    """Runs the calls that start_all() starts beside a 1 ms ticker: (results, longest loop gap)."""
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
    await asyncio.sleep(0.005)
    try:
        results = await asyncio.wait_for(asyncio.gather(*start_all()), 30)
    finally:
        stop.set()
        await ticker
    return results, max(gaps)


def check_off_loop(probe, round_once, side_by_side=True):
    """Runs round_once() (giving the loop's thread and its longest gap) up to ROUNDS times: every
    round runs each call off the loop's thread (side by side), and one keeps the loop's gaps short."""
    gaps = []
    for _ in range(ROUNDS):
        probe.spans.clear()
        loop_thread, gap = round_once()
        assert len(probe.spans) >= CALLS
        assert [t for t, _, _ in probe.spans if t == loop_thread] == []
        if side_by_side and len(os.sched_getaffinity(0)) > 1:
            assert probe.most_at_once() >= 2
        gaps.append(gap)
        if gap < MAX_LOOP_GAP:
            return
    pytest.fail(f"the loop stalled in every round: longest gaps {[round(g * 1e3, 1) for g in gaps]} ms")


@pytest.mark.parametrize("name", list(ADAPTERS))
def test_a_synchronous_guest_reached_by_awaited_calls_runs_off_the_loop_and_side_by_side(clean, name):
    probe = Probe()
    start_one = ADAPTERS[name](probe)

    async def main():
        await start_one()  # first use: factories, lanes and caches made outside the measure
        probe.spans.clear()
        _, gap = await gathered_with_ticker(lambda: [start_one() for _ in range(CALLS)])
        return threading.get_ident(), gap

    check_off_loop(probe, lambda: asyncio.run(main()))


def test_a_synchronous_channel_target_runs_off_the_loop():
    """A harness has one inbound task, which answers its messages one after another."""
    probe = Probe()

    def answer(inp, ctx):
        probe.block()
        return {"text": "ok"}

    async def main():
        h = n.channel.ChannelHarness()
        provider = n.channel.InMemoryProvider("mem")
        await h.attach_memory(provider)
        peers = [f"peer-{i}" for i in range(CALLS)]
        for peer in peers:
            await h.open_thread("mem", peer, n.callable.Callable.from_callable(answer))
        events = h.events()

        async def sent():
            got = 0
            while got < CALLS:
                e = await events.recv()
                got += e["kind"] == "message_sent"

        def push_all():
            for i, peer in enumerate(peers):
                provider.push_inbound(peer, f"m{i}", "hi")
            return [sent()]

        _, gap = await gathered_with_ticker(push_all)
        return threading.get_ident(), gap

    check_off_loop(probe, lambda: asyncio.run(main()), side_by_side=False)


@pytest.mark.parametrize("block", [0.3])
def test_a_turn_with_a_blocking_render_returns_its_future_at_once(clean, block):
    class Instruction:
        def render(self, ctx, budget):
            time.sleep(block)
            return {"system_prompt": "s", "estimated_tokens": 1}

    class Nothing:
        def render(self, ctx, budget):
            return {"system_prompt": "s", "estimated_tokens": 1}

        def retrieve(self, ctx, budget):
            return []

        def store(self, item):
            pass

        def applicable(self, ctx, budget):
            return []

    g.register_strategy_factory("instruction", "slow", Instruction())
    g.register_strategy_factory("instruction", "quick", Nothing())
    g.register_strategy_factory("memory", "none", Nothing())
    g.register_strategy_factory("skill", "none", Nothing())
    def agent(instruction):
        return n.agent.Agent.from_spec(n.agent.AgentSpec("a", "mock-model"), instruction, "none", "none",
                                       inference_provider="mock")
    bot = agent("slow")

    async def main():
        for _ in range(3):  # warm: lanes, caches and the agent loop's first-use costs
            await agent("quick").run_turn("hi")
        t0 = time.perf_counter()
        fut = bot.run_turn("hi")
        returned = time.perf_counter() - t0
        done_at_once = fut.done()
        await fut
        return returned, done_at_once

    returned, done_at_once = asyncio.run(main())
    assert not done_at_once
    assert returned < block / 3


@pytest.mark.parametrize("make", [
    lambda: n.callable.Callable.identity(),
    lambda: n.callable.Pipeline.from_(n.callable.Callable.identity()).build(),
], ids=["identity", "pipeline of engine stages"])
def test_engine_only_calls_still_finish_when_called(make):
    c = make()

    async def main():
        futs = [c.call(i) for i in range(5)]
        return [f.done() for f in futs], await asyncio.gather(*futs)

    done, values = asyncio.run(main())
    assert done == [True] * 5 and values == list(range(5))


def test_an_async_stage_still_runs_on_the_callers_loop(clean):
    seen = []

    async def fn(x, ctx):
        seen.append(threading.get_ident())
        await asyncio.sleep(0)
        return x + 1

    c = n.callable.Callable.from_callable(fn)
    b = n.callable.Pipeline.from_(c)
    b.then(n.callable.Callable.from_callable(fn))
    p = b.build()

    async def main():
        return threading.get_ident(), await c.call(1), await p.call(1)

    loop_thread, one, two = asyncio.run(main())
    assert (one, two) == (2, 3)
    assert seen == [loop_thread] * 3

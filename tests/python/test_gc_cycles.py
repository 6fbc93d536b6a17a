"""Reference cycles through native objects are collected; shared references are left alone; the
hot paths leave no Python memory behind."""

import asyncio
import gc
import sys
import weakref

import pytest

import nuvro_agents._native as n

a, g, s = n.agent, n.guest, n.strategy
Callable = n.callable.Callable


class Owner:
    """A Python object that keeps a native object built from its own bound method."""

    def method(self, input, ctx):
        return input


def collected(obj_factory):
    """Builds the cycle, drops it, and tells whether the Python object in it was freed."""
    freed = []
    obj = obj_factory()
    weakref.finalize(obj, freed.append, True)
    del obj
    # A running engine task may still hold a share for a moment after its future resolved.
    for _ in range(200):
        gc.collect()
        if freed:
            return True
        asyncio.run(asyncio.sleep(0.005))
    return False


def own_callable():
    o = Owner()
    o.keep = Callable.from_callable(o.method)
    return o


def own_routing_target():
    o = Owner()
    o.keep = s.RoutingTarget("route", Callable.from_callable(o.method))
    return o


def own_tool_ref():
    o = Owner()
    o.keep = s.ToolRef("t1", "tool", Callable.from_callable(o.method))
    return o


def own_pipeline_step():
    o = Owner()
    o.keep = n.callable.Pipeline.from_(Callable.from_callable(o.method))
    return o


def own_team_child():
    o = Owner()
    o.keep = n.org.Team("t")
    o.keep.add_agent("a", Callable.from_callable(o.method))
    return o


@pytest.mark.parametrize("make", [own_callable, own_routing_target, own_tool_ref, own_pipeline_step, own_team_child],
                         ids=["Callable", "RoutingTarget", "ToolRef", "Pipeline", "Team"])
def test_a_cycle_through_a_native_object_is_collected(make):
    assert collected(make)
    assert gc.garbage == []


# (register, build, one operation) of each Python-backed knowledge adapter.
KNOWLEDGE_ADAPTERS = {
    "Embedder": (lambda k, t: g.register_embedder_factory(k, t), lambda k: n.embed.embedder_from_factory(k),
                 lambda h: h.embed("x")),
    "AnnIndex": (lambda k, t: g.register_ann_index_factory(k, t), lambda k: n.embed.ann_index_from_factory(k),
                 lambda h: h.len()),
    "MemoryStore": (lambda k, t: g.register_memory_factory(k, t), lambda k: n.memory.memory_store_from_factory(k),
                    lambda h: h.list(n.core.MemoryNamespace.agent("a"), 1)),
    "LongStore": (lambda k, t: g.register_long_store_factory(k, t), lambda k: n.memory.long_store_from_factory(k),
                  lambda h: h.get(n.memory.Namespace([]), "k")),
}


class Knowledge:
    """Answers every knowledge operation; made by a factory, so its adapter keeps the instance."""
    made = []

    def __init__(self):
        Knowledge.made.append(self)

    def embed(self, text):
        return [1.0]

    def len(self):
        return 0

    def list(self, ns, limit):
        return []

    def get(self, ns, key):
        return None


@pytest.mark.parametrize("name", list(KNOWLEDGE_ADAPTERS))
def test_a_python_backed_knowledge_handle_kept_by_its_own_instance_is_collected(empty_registry, name):
    register, build, operate = KNOWLEDGE_ADAPTERS[name]

    def make():
        register("k", lambda: Knowledge())
        handle = build("k")

        async def first_use():
            await operate(handle)
        asyncio.run(first_use())
        g.clear_factories()
        inst = Knowledge.made.pop()
        inst.keep = handle
        return inst
    assert collected(make)
    assert gc.garbage == []


class Instruction:
    """Made by a registered factory (which lacks `render`, so it is called once per adapter); the
    instance keeps the agent that uses it, closing the cycle."""
    agents = []

    def __init__(self):
        self.agent = Instruction.agents.pop()

    def render(self, ctx, budget):
        return {"system_prompt": "p", "estimated_tokens": 1}


class Memory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass


class Skills:
    def applicable(self, ctx, budget):
        return []


def own_agent():
    g.register_strategy_factory("instruction", "i", lambda: Instruction())
    g.register_strategy_factory("memory", "m", Memory())
    g.register_strategy_factory("skill", "s", Skills())
    agent = a.Agent.from_spec(a.AgentSpec("a1", "mock-model"), "i", "m", "s")
    Instruction.agents.append(agent)

    async def turn():
        return await agent.run_turn("hello")
    asyncio.run(turn())
    return agent


def test_an_agent_whose_strategy_instance_keeps_it_is_collected(empty_registry):
    instances = []
    original_init = Instruction.__init__

    def tracking_init(self):
        original_init(self)
        instances.append(weakref.ref(self))
    Instruction.__init__ = tracking_init
    try:
        own_agent()
    finally:
        Instruction.__init__ = original_init
    [instance] = instances
    assert instance() is not None
    g.clear_factories()
    for _ in range(200):
        gc.collect()
        if instance() is None:
            break
        asyncio.run(asyncio.sleep(0.005))
    assert instance() is None


class Strategy:
    """Answers every strategy method; what it keeps is its own business."""

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass


# (registration, handle builder): each handle keeps the registered object in a GuestTarget.
FROM_REGISTRY = {
    "strategy memory": (lambda o: g.register_strategy_factory("memory", "k", o),
                        lambda: s.memory_strategy_from_factory("k")),
    "guest memory": (lambda o: g.register_strategy_factory("memory", "k", o),
                     lambda: g.build_guest_memory_strategy("k")),
    "persona": (lambda o: g.register_persona_factory("k", o), lambda: n.persona.persona_strategy_from_factory("k")),
    "harness loop": (lambda o: g.register_strategy_factory("loop", "k", o),
                     lambda: n.harness.loop_strategy_from_factory("k")),
}


@pytest.mark.parametrize("register, build", FROM_REGISTRY.values(), ids=FROM_REGISTRY.keys())
def test_an_object_the_registry_also_holds_is_not_cleared_and_is_collected_once_it_lets_go(
        empty_registry, register, build):
    obj = Strategy()
    register(obj)
    obj.handle = build()
    handle_type = type(obj.handle)
    freed = []
    weakref.finalize(obj, freed.append, True)
    del obj
    gc.collect()
    # The registry's share keeps it whole: nothing of it was cleared by the collector.
    assert not freed
    [kept] = [o for o in gc.get_objects() if type(o) is Strategy]
    assert type(kept.handle) is handle_type
    del kept
    g.clear_factories()
    gc.collect()
    assert freed


def test_a_native_object_shared_with_a_live_one_stays_until_both_are_gone():
    o = Owner()
    o.keep = Callable.from_callable(o.method)
    outside = s.RoutingTarget("r", o.keep)  # a second Python object sharing the engine callable
    freed = []
    weakref.finalize(o, freed.append, True)
    del o
    gc.collect()
    assert not freed
    assert outside.handle.label == "py_callable"
    del outside
    gc.collect()
    assert freed


def _hot_paths():
    b = n.core.TokenBudget(100)
    b.consume(1)
    b.split(3)
    n.core.AgentId("x").value
    o = Owner()
    o.keep = Callable.from_callable(o.method)
    o.keep.call_sync({"a": [1, 2]})
    s.RoutingTarget("r", o.keep).handle
    n.tool.ToolDescriptor("id", "name", "d").schema()
    n.core.MemoryItem("i", n.core.MemoryKind.episodic(), n.core.MemoryNamespace.agent("a"), {"k": 1}).payload
    try:
        n.core._test_typed_plain(1)
    except TypeError:
        pass


def test_repeating_the_hot_paths_leaves_the_allocated_blocks_flat():
    for _ in range(300):
        _hot_paths()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(3000):
        _hot_paths()
    gc.collect()
    # 3000 rounds of a dozen objects each, cycles included: a leak of one block per round shows.
    assert sys.getallocatedblocks() - before < 500

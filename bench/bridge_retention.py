"""Bytes kept per awaited call once the calls are done: resident memory and the interpreter's
allocated blocks after many calls, gc.collect() and malloc_trim(0), against before them.

Run by hand after `make build`:  python3 bench/bridge_retention.py [CALLS]
Each call is made while a context variable holds a fresh object, as a server's per-request state
would be; a call that keeps the caller's context keeps that object too (counted in "alive").
NUVRO_BENCH_MODULE_DIR measures another build (see _common.py).
"""

import asyncio
import contextvars
import ctypes
import gc
import os
import sys
import weakref

import _common  # noqa: F401  (puts the module on the path)

from nuvro_agents._native import agent, embed, guest  # noqa: E402

LIBC = ctypes.CDLL(None)
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Value:
    __slots__ = ("__weakref__",)


class Instructions:
    def render(self, ctx, budget):
        return {"system_prompt": "You are a concise assistant.", "estimated_tokens": 6}


class Memory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        return None


class Skills:
    def applicable(self, ctx, budget):
        return []


def cases():
    guest.register_strategy_factory("instruction", "retention", Instructions())
    guest.register_strategy_factory("memory", "retention", Memory())
    guest.register_strategy_factory("skill", "retention", Skills())
    bot = agent.Agent.from_spec(agent.AgentSpec("retention", "mock"), "retention", "retention", "retention")
    ix = embed.in_memory_ann_index(8)
    vec = [1.0] * 8
    return {
        "await guest._test_sleep(0)": lambda: guest._test_sleep(0),
        "await agent.run_turn(...)": lambda: bot.run_turn("hello"),
        "await AnnIndex.upsert": lambda: ix.upsert(1, vec),
        "await AnnIndex.search": lambda: ix.search(vec, 1),
    }


async def settle():
    for _ in range(2):
        await guest._test_sleep(20)  # lets engine threads' releases drain
    gc.collect()
    LIBC.malloc_trim(0)


async def measure(call, n):
    var = contextvars.ContextVar("request_state")
    for _ in range(500):
        await call()
    await settle()
    rss0, blocks0 = rss(), sys.getallocatedblocks()
    samples = []
    for i in range(n):
        v = Value()
        token = var.set(v)
        await call()
        var.reset(token)
        if i % 1000 == 0:
            samples.append(weakref.ref(v))
        del v
    await settle()
    kept = (rss() - rss0) / n, (sys.getallocatedblocks() - blocks0) / n
    return (*kept, sum(r() is not None for r in samples), len(samples))


async def main(n):
    print(f"{n} calls each; bytes of resident memory and allocated blocks kept per call")
    for name, call in cases().items():
        per_call, blocks, alive, sampled = await measure(call, n)
        print(f"  {name:<30}{per_call:9.0f} B/call {blocks:7.2f} blocks/call   "
              f"{alive} of {sampled} sampled values alive")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 150_000))

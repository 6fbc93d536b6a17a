"""Channel harness throughput: N messages pushed at once into an in-memory provider, spread over 1
or 100 opened threads, each answered by `lambda i, c: i["user"].upper()`, timed until the last
reply is stored; beside a plain asyncio pipeline making the same hand-offs (an unbounded inbox
forwarded into a queue of 256, de-duplication set, bounded history, the same turn input and
function, an outbound queue of 256, a store with UUIDs and times).

When the engine benchmark is built (cmake -DNUVRO_BUILD_BENCH=ON; CHANNEL_BENCH names another
binary) its rounds run between these, so the engine alone is measured beside the pipeline under the
same load. Both rates are printed as multiples of the pipeline's: the engine alone, with no Python
call per message, is the ceiling of the harness driven from Python.

Run by hand: python3 bench/channels.py [messages] [rounds]
"""

import asyncio
import datetime as dt
import os
import re
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

import _common  # noqa: F401  (puts the dev build on the path)
from nuvro_agents._native import callable as cl
from nuvro_agents._native import channel

FN = lambda i, c: i["user"].upper()  # noqa: E731


async def harness_run(n, threads):
    h = channel.ChannelHarness()
    p = channel.InMemoryProvider("mem")
    await h.attach_memory(p)
    target = cl.Callable.from_callable(FN)
    for t in range(threads):
        await h.open_thread("mem", f"u{t}", target)
    last = f"mem#u{(n - 1) % threads}"
    want = f"M{n - 1}"
    start = time.perf_counter()
    for i in range(n):
        p.push_inbound(f"u{i % threads}", f"p{i}", f"m{i}")
    while True:
        got = await h.list_messages(last, 1)
        if got and got[0]["direction"] == "outbound" and got[0]["content"]["text"] == want:
            break
        await asyncio.sleep(0.001)
    elapsed = time.perf_counter() - start
    await h.shutdown()
    return n / elapsed


async def pipeline_run(n, threads):
    inbox = asyncio.Queue()
    inbound = asyncio.Queue(256)
    outbound = asyncio.Queue(256)
    seen = set()
    history = {}
    store = {}
    done = asyncio.Event()
    counter = 0
    last = f"mem#u{(n - 1) % threads}"
    want = f"M{n - 1}"

    def stored(thread_id, direction, content, provider_msg_id, key=None):
        m = {"thread_id": thread_id, "id": str(uuid.uuid4()), "direction": direction,
             "provider_msg_id": provider_msg_id, "at": dt.datetime.now(dt.timezone.utc).isoformat(),
             "content": content}
        if key:
            m["idempotency_key"] = key
        store.setdefault(thread_id, []).append(m)
        return m

    async def forward():
        while True:
            await inbound.put(await inbox.get())

    async def handle():
        while True:
            msg = await inbound.get()
            if (msg["channel_id"], msg["provider_msg_id"]) in seen:
                continue
            tid = msg["channel_id"] + "#" + msg["peer"]
            hist = history[tid]
            hist.append((msg["text"], 1))
            del hist[:-200]
            content = {"kind": "text", "text": msg["text"]}
            m = stored(tid, "inbound", content, msg["provider_msg_id"])
            seen.add((msg["channel_id"], msg["provider_msg_id"]))
            inp = {"channel": {"id": "mem", "peer": msg["peer"]}, "content": content,
                   "provider_msg_id": msg["provider_msg_id"], "thread": {"history_len": len(hist), "id": tid},
                   "user": msg["text"]}
            reply = FN(inp, {})
            hist.append((reply, 2))
            del hist[:-200]
            await outbound.put((tid, reply, f"turn-{m['id']}-{uuid.uuid4()}"))

    async def send():
        nonlocal counter
        while True:
            tid, reply, key = await outbound.get()
            pid = f"mem-{counter}"
            counter += 1
            stored(tid, "outbound", {"kind": "text", "text": reply}, pid, key)
            if tid == last and reply == want:
                done.set()

    for t in range(threads):
        history[f"mem#u{t}"] = []
    tasks = [asyncio.ensure_future(f()) for f in (forward, handle, send)]
    start = time.perf_counter()
    for i in range(n):
        inbox.put_nowait({"channel_id": "mem", "peer": f"u{i % threads}", "provider_msg_id": f"p{i}", "text": f"m{i}"})
    await done.wait()
    elapsed = time.perf_counter() - start
    for t in tasks:
        t.cancel()
    return n / elapsed


ENGINE_BENCH = Path(os.environ.get("CHANNEL_BENCH")
                    or Path(__file__).resolve().parent.parent / "build" / "dev" / "bench" / "channel_bench")


def engine_run(n):
    """One round of the engine benchmark: its rate at 1 and at 100 threads."""
    out = subprocess.run([str(ENGINE_BENCH), str(n), "1"], check=True, capture_output=True, text=True).stdout
    return {int(t): float(r) for t, r in re.findall(r"^\s*(\d+) threads\s+engine harness\s+(\d+)", out, re.M)}


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    engine = ENGINE_BENCH.is_file()
    print(f"{_common.cpu_model()}; {n} messages, median of {rounds} rounds (min-max), messages/s")
    engine_rates = {1: [], 100: []}
    harness = []
    for threads in (1, 100):
        rates = {"harness": [], "asyncio pipeline": []}
        for _ in range(rounds):
            rates["harness"].append(asyncio.run(harness_run(n, threads)))
            rates["asyncio pipeline"].append(asyncio.run(pipeline_run(n, threads)))
            if engine:
                engine_rates[threads].append(engine_run(n)[threads])
        if engine:
            rates["engine alone"] = engine_rates[threads]
        for name, v in rates.items():
            print(f"  {threads:3d} threads  {name:17s} {statistics.median(v):10.0f} ({min(v):.0f}-{max(v):.0f})")
        pipeline = statistics.median(rates["asyncio pipeline"])
        label = f"{threads} thread" + ("s" if threads > 1 else "")
        harness.append((label, statistics.median(rates["harness"]) / pipeline, 2.5, False))
        for name, v in rates.items():
            if name != "asyncio pipeline":
                print(f"  {threads:3d} threads  {name} is {statistics.median(v) / pipeline:.1f}x the pipeline")
    _common.goal_line("the harness with a Python target at least 2.5x the asyncio pipeline", harness)


if __name__ == "__main__":
    main()

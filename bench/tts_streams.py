"""Stream iteration speed from Python, in one run: chunks per second through `AudioChunkIter`
over a 10-minute mock synthesis stream (6000 chunks of 100 ms), events per second through
`RealtimeEventIter` over a mock realtime session with its events queued beforehand, and beside
them an async generator draining as many bytes objects from an asyncio.Queue.

    PYTHONPATH=build/dev/python python3 bench/tts_streams.py [--rounds 5]

Reports items per second (median of the rounds, higher is better)."""

import argparse
import asyncio
import statistics
import time

from _common import cpu_model
from nuvro_agents._native import tts

MINUTES = 10
CHARS = MINUTES * 60 * 80  # 12.5 ms of audio per character
PUSHES = 2000  # three events each


async def chunk_stream():
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("a" * CHARS, tts.voice_library("alpha")))
    t0 = time.perf_counter()
    n = 0
    async for _ in stream.events():
        n += 1
    return n, time.perf_counter() - t0


async def event_stream():
    session = await tts.mock_tts().open_realtime()
    for _ in range(PUSHES):
        await session.push_text("hi")
    it = session.events()
    t0 = time.perf_counter()
    for _ in range(PUSHES * 3):
        await it.__anext__()
    elapsed = time.perf_counter() - t0
    await session.close()
    return PUSHES * 3, elapsed


async def queue_peer(count, size):
    q = asyncio.Queue()
    payload = bytes(size)
    for _ in range(count):
        q.put_nowait(payload)
    q.put_nowait(None)

    async def items():
        while (item := await q.get()) is not None:
            yield item

    t0 = time.perf_counter()
    n = 0
    async for _ in items():
        n += 1
    return n, time.perf_counter() - t0


def median_rate(make, rounds):
    rates = []
    for _ in range(rounds):
        n, secs = asyncio.run(make())
        rates.append(n / secs)
    return statistics.median(rates)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    rows = [
        ("AudioChunkIter, 10 min mock stream", lambda: chunk_stream()),
        ("asyncio.Queue + async gen, 6000 x 6400 B", lambda: queue_peer(MINUTES * 600, 6400)),
        ("RealtimeEventIter, mock session", lambda: event_stream()),
        (f"asyncio.Queue + async gen, {PUSHES * 3} x 4000 B", lambda: queue_peer(PUSHES * 3, 4000)),
    ]
    for name, make in rows:
        print(f"{name:45s} {median_rate(make, args.rounds):12,.0f} items/s")


if __name__ == "__main__":
    main()

"""Voice conversation figures over the mock engine and the echo agent, in one run:

1. a turn-based turn's added time: `push_text` until its done event is read, minus the same
   reply's `synthesize` alone (the two alternate), median and 99th percentile;
2. a unified-realtime exchange over the mock, open to done: `open_unified_realtime`, `events`,
   `push_text` and reading the reply's three events, median and 99th percentile.

    PYTHONPATH=build/dev/python python3 bench/conversation.py [--runs 1000]"""

import argparse
import asyncio
import statistics
import time

from _common import cpu_model


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


async def turns(n):
    from nuvro_agents._native import tts, voice
    engine = tts.mock_tts()
    conv = voice.Conversation.open_turn_based(engine, voice.noop_agent())
    it = conv.events()
    request = tts.tts_request("(echo) hi", tts.voice_library("default"))
    turn, synth = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        await conv.push_text("hi")
        for _ in range(4):
            await it.__anext__()
        turn.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        await engine.synthesize(request)
        synth.append(time.perf_counter() - t0)
    return turn, synth


async def exchanges(n):
    from nuvro_agents._native import tts, voice
    engine, agent = tts.mock_tts(), voice.noop_agent()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conv = await voice.Conversation.open_unified_realtime(engine, agent)
        it = conv.events()
        await conv.push_text("hi")
        for _ in range(3):
            await it.__anext__()
        times.append(time.perf_counter() - t0)
        await conv.close()
    return times


def us(v):
    return f"{v * 1e6:.1f} us"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1000)
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    turn, synth = asyncio.run(turns(args.runs))
    print(f"turn-based turn: push_text..done median {us(statistics.median(turn))}, p99 {us(pct(turn, 0.99))}; "
          f"synthesize alone median {us(statistics.median(synth))}, p99 {us(pct(synth, 0.99))}; added median "
          f"{us(statistics.median(turn) - statistics.median(synth))}, p99 {us(pct(turn, 0.99) - pct(synth, 0.99))}")
    ex = asyncio.run(exchanges(args.runs))
    print(f"unified mock exchange, open to done: median {us(statistics.median(ex))}, p99 {us(pct(ex, 0.99))}")


if __name__ == "__main__":
    main()

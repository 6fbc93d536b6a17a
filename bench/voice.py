"""Voice input figures, in one run:

1. `Vad.is_speech` of `energy_vad` on 20 ms frames of 16 kHz audio given as Python lists, beside
   numpy on the same lists (asarray, root mean square, >= threshold): frames per second;
2. the voice session pump's added cost per event: the same queued mock events read through
   `VoiceSession` minus through the StreamingSession's own `StreamEventIter`, median and 99th
   percentile per event.

Each side gets a warm-up run, then the sides take turns over --rounds rounds; ratios and added
costs are shown as their median (min, max) over the rounds, with the load average.

    PYTHONPATH=build/dev/python python3 bench/voice.py [--frames 20000] [--events 2000] [--rounds 5]

numpy is not a project dependency; put it on PYTHONPATH if it is missing."""

import argparse
import asyncio
import math
import statistics
import time

from _common import cpu_model, load_average, spread


def vad_rates(n):
    import numpy as np
    from nuvro_agents._native import voice_extras as vx
    frames = [[math.sin(i * 0.01 + k) * 0.1 for i in range(320)] for k in range(64)]
    v = vx.energy_vad(0.01)

    def engine(count):
        t0 = time.perf_counter()
        for i in range(count):
            v.is_speech(frames[i & 63], 16000)
        return count / (time.perf_counter() - t0)

    def peer(count):
        t0 = time.perf_counter()
        for i in range(count):
            a = np.asarray(frames[i & 63], dtype=np.float32)
            bool(np.sqrt(np.mean(a * a)) >= 0.01)
        return count / (time.perf_counter() - t0)

    return engine, peer


async def per_event(n, through_voice):
    from nuvro_agents._native import stt, voice
    s = await stt.mock_speech_to_text().open_stream()
    for _ in range(n):
        await s.push_audio(b"\0" * 32)
    it = voice.VoiceSession.open(s, voice.VoiceMode.live()).events() if through_voice else s.events()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        await it.__anext__()
        times.append(time.perf_counter() - t0)
    return times


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--events", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    engine, peer = vad_rates(args.frames)
    engine(args.frames // 10), peer(args.frames // 10)  # warm-up, both sides
    ratios = []
    for i in range(args.rounds):
        e, p = engine(args.frames), peer(args.frames)
        ratios.append(e / p)
        print(f"round {i + 1} is_speech on 20 ms frames: engine {e:,.0f} frames/s, numpy {p:,.0f} frames/s "
              f"({e / p:.2f}x, {load_average()})")
    print(f"is_speech engine / numpy: {spread(ratios)}")

    asyncio.run(per_event(args.events // 10, False)), asyncio.run(per_event(args.events // 10, True))  # warm-up
    added, added_p99 = [], []
    for i in range(args.rounds):
        direct = asyncio.run(per_event(args.events, False))
        pumped = asyncio.run(per_event(args.events, True))
        added.append((statistics.median(pumped) - statistics.median(direct)) * 1e6)
        added_p99.append((pct(pumped, 0.99) - pct(direct, 0.99)) * 1e6)
        print(f"round {i + 1} per event: StreamEventIter median {statistics.median(direct) * 1e6:.1f} us, "
              f"VoiceSession median {statistics.median(pumped) * 1e6:.1f} us; added {added[-1]:+.1f} us, "
              f"p99 {added_p99[-1]:+.1f} us ({load_average()})")
    print(f"VoiceSession added cost per event: median {statistics.median(added):+.1f} us "
          f"(min {min(added):+.1f}, max {max(added):+.1f}); p99 median {statistics.median(added_p99):+.1f} us")

if __name__ == "__main__":
    main()

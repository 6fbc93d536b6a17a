"""Voice input figures, in one run:

1. `Vad.is_speech` of `energy_vad` on 20 ms frames of 16 kHz audio given as Python lists, beside
   numpy on the same lists (asarray, root mean square, >= threshold): frames per second;
2. the voice session pump's added cost per event: the same queued mock events read through
   `VoiceSession` minus through the StreamingSession's own `StreamEventIter`, median and 99th
   percentile per event.

    PYTHONPATH=build/dev/python python3 bench/voice.py [--frames 20000] [--events 2000]

numpy is not a project dependency; put it on PYTHONPATH if it is missing."""

import argparse
import asyncio
import math
import statistics
import time

from _common import cpu_model


def vad_rates(n):
    import numpy as np
    from nuvro_agents._native import voice_extras as vx
    frames = [[math.sin(i * 0.01 + k) * 0.1 for i in range(320)] for k in range(64)]
    v = vx.energy_vad(0.01)
    t0 = time.perf_counter()
    for i in range(n):
        v.is_speech(frames[i & 63], 16000)
    engine = n / (time.perf_counter() - t0)
    t0 = time.perf_counter()
    for i in range(n):
        a = np.asarray(frames[i & 63], dtype=np.float32)
        bool(np.sqrt(np.mean(a * a)) >= 0.01)
    peer = n / (time.perf_counter() - t0)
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
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    engine, peer = vad_rates(args.frames)
    print(f"is_speech on 20 ms frames: engine {engine:,.0f} frames/s, numpy {peer:,.0f} frames/s "
          f"({engine / peer:.2f}x)")
    direct = asyncio.run(per_event(args.events, False))
    pumped = asyncio.run(per_event(args.events, True))
    print(f"per event: StreamEventIter median {statistics.median(direct) * 1e6:.1f} us, "
          f"VoiceSession median {statistics.median(pumped) * 1e6:.1f} us; added cost median "
          f"{(statistics.median(pumped) - statistics.median(direct)) * 1e6:+.1f} us, p99 "
          f"{(pct(pumped, 0.99) - pct(direct, 0.99)) * 1e6:+.1f} us")


if __name__ == "__main__":
    main()

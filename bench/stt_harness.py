"""Speech harness figures, in one run:

1. preparing 10 minutes of 48 kHz stereo f32 PCM for a session (mono mix, 16-bit bytes, 100 ms
   chunks): the engine's audio source (bench/stt_harness.cpp, built with -DNUVRO_BUILD_BENCH=ON)
   beside numpy doing the same arithmetic (reshape, mean, clip, x 32767, astype int16, split);
2. a whole mock-engine harness run from Python over 10 minutes of 16 kHz mono audio, as audio
   seconds per wall-clock second (the audio input is built before the clock starts).

    PYTHONPATH=build/dev/python python3 bench/stt_harness.py [--bench build/bench/bench/stt_harness_bench]

numpy is not a project dependency; put it on PYTHONPATH if it is missing. Medians of the rounds."""

import argparse
import asyncio
import statistics
import subprocess
import time
from pathlib import Path

from _common import cpu_model

ROOT = Path(__file__).resolve().parent.parent


def engine_prepare(binary, rounds):
    out = subprocess.run([str(binary), str(rounds)], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT prepare "):
            _, _, secs, median, *_ = line.split()
            return float(secs), float(median)
    raise SystemExit("no RESULT line from " + str(binary))


def numpy_prepare(rounds):
    import numpy as np
    rate, secs = 48000, 600
    stereo = (np.sin(np.arange(rate * secs * 2, dtype=np.float32) * np.float32(0.001)) * np.float32(1.2))
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        mono = stereo.reshape(-1, 2).mean(axis=1, dtype=np.float32)
        pcm = (np.clip(mono, -1.0, 1.0) * np.float32(32767)).astype(np.int16)
        chunks = [c.tobytes() for c in np.split(pcm, range(rate // 10, len(pcm), rate // 10))]
        times.append(time.perf_counter() - t0)
        assert len(chunks) == secs * 10
    return secs, statistics.median(times)


def mock_run(rounds):
    from nuvro_agents._native import stt, stt_harness as sh
    rate, secs = 16000, 600
    engine = stt.mock_speech_to_text(text="bench")
    times = []
    for _ in range(rounds):
        audio = stt.audio_pcm([0.1] * (rate * secs), rate, 1)
        h = sh.SttHarness(sh.SttHarnessSpec("bench"), engine, audio)

        async def go():
            t0 = time.perf_counter()
            conv = await h.run()
            assert len(conv.turns) == 1
            return time.perf_counter() - t0
        times.append(asyncio.run(go()))
    return secs / statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(ROOT / "build/bench/bench/stt_harness_bench"))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    secs, engine = engine_prepare(args.bench, args.rounds)
    _, peer = numpy_prepare(args.rounds)
    print(f"prepare {secs} s of 48 kHz stereo: engine {engine * 1e3:.1f} ms ({secs / engine:,.0f} audio s/s), "
          f"numpy {peer * 1e3:.1f} ms ({secs / peer:,.0f} audio s/s), engine/numpy speed {peer / engine:.2f}x")
    print(f"mock harness run over 600 s of 16 kHz audio: {mock_run(max(1, args.rounds // 2)):,.0f} audio s/s "
          "(includes the 150 ms quiet window after finish)")


if __name__ == "__main__":
    main()

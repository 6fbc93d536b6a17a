"""WAV writing throughput beside the Python peers, in one run: the engine's write_wav
(bench/wav_write.cpp, built with -DNUVRO_BUILD_BENCH=ON) against numpy (clip, x32767, astype
int16) plus the wave module into memory, and soundfile (PCM_16 into memory), each writing 60 s
of 16 kHz mono and of 48 kHz stereo with some samples out of range or NaN.

    python3 bench/wav_write.py [--bench build/dev/bench/wav_write_bench] [--rounds 7]

The peers are not project dependencies: install them somewhere of their own and put that on
PYTHONPATH (e.g. pip install --target /tmp/peers soundfile numpy). Reports audio seconds written
per wall-clock second (median of the rounds, higher is better)."""

import argparse
import io
import statistics
import subprocess
import time
import wave
from pathlib import Path

from _common import cpu_model

ROOT = Path(__file__).resolve().parent.parent
CASES = {"mono16k": (16000, 1), "stereo48k": (48000, 2)}
SECONDS = 60.0


def engine_results(binary, rounds):
    out = subprocess.run([str(binary), str(rounds)], check=True, capture_output=True, text=True)
    results = {}
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            _, name, secs, median, *_ = line.split()
            results[name] = (float(secs), float(median))
    return results


def timed(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def signal(rate, channels):
    import numpy
    n = int(SECONDS * rate) * channels
    s = (1.2 * numpy.sin(numpy.arange(n, dtype=numpy.float32) * numpy.float32(0.001))).astype(numpy.float32)
    s[::997] = numpy.nan
    return s


def numpy_wave(samples, rate, channels):
    import numpy

    def run():
        ints = (numpy.clip(numpy.nan_to_num(samples, nan=0.0), -1.0, 1.0) * 32767.0).astype(numpy.int16)
        buf = io.BytesIO()
        with wave.open(buf, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(ints.tobytes())
        return buf.getvalue()
    return run


def soundfile_write(samples, rate, channels):
    import soundfile
    frames = samples.reshape(-1, channels)

    def run():
        buf = io.BytesIO()
        soundfile.write(buf, frames, rate, subtype="PCM_16", format="WAV")
        return buf.getvalue()
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(ROOT / "build" / "dev" / "bench" / "wav_write_bench"))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    print(f"cpu: {cpu_model()}")
    engine = engine_results(args.bench, args.rounds)
    print(f"{'case':<10} {'writer':<14} {'audio s/s':>12}")
    for name, (rate, channels) in CASES.items():
        secs, median = engine[name]
        print(f"{name:<10} {'write_wav':<14} {secs / median:>12.0f}")
        samples = signal(rate, channels)
        for peer, make in (("numpy+wave", numpy_wave), ("soundfile", soundfile_write)):
            try:
                fn = make(samples, rate, channels)
            except ImportError as e:
                print(f"{name:<10} {peer:<14} {'skipped (' + str(e) + ')':>12}")
                continue
            print(f"{name:<10} {peer:<14} {SECONDS / timed(fn, args.rounds):>12.0f}")


if __name__ == "__main__":
    main()

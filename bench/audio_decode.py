"""Audio decoding throughput beside the Python peers, on the same files: the engine's decoder
(bench/audio_decode.cpp, built with -DNUVRO_BUILD_BENCH=ON) against soundfile for WAV and FLAC
and PyAV for MP3 and AAC, each decoding the whole 60 s stereo file to 32-bit floats.

    python3 bench/audio_decode.py [--bench build/dev/bench/audio_decode_bench] [--rounds 7]

The peers are not project dependencies: install them somewhere of their own and put that on
PYTHONPATH (e.g. pip install --target /tmp/peers soundfile av numpy). Reports audio seconds
decoded per wall-clock second (median of the rounds, higher is better)."""

import argparse
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from _common import cpu_model

ROOT = Path(__file__).resolve().parent.parent


def engine_results(binary, folder, rounds):
    out = subprocess.run([str(binary), str(folder), str(rounds)], check=True, capture_output=True, text=True)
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


def soundfile_read(path):
    import soundfile
    return lambda: soundfile.read(str(path), dtype="float32")


def pyav_read(path):
    import av
    import numpy

    def run():
        with av.open(str(path)) as container:
            chunks = [frame.to_ndarray().astype(numpy.float32, copy=False)
                      for frame in container.decode(audio=0)]
        return numpy.concatenate(chunks, axis=1)
    return run


PEERS = {"wav": ("soundfile", soundfile_read, "bench.wav"), "flac": ("soundfile", soundfile_read, "bench.flac"),
         "mp3": ("PyAV", pyav_read, "bench.mp3"), "aac": ("PyAV", pyav_read, "bench.m4a")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(ROOT / "build" / "dev" / "bench" / "audio_decode_bench"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None, help="fixture folder (default: a new temporary one)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(args.dir or tmp)
        ours = engine_results(args.bench, folder, args.rounds)
        print(f"# {cpu_model()}; audio seconds per second, median of {args.rounds}")
        print(f"{'format':6} {'nuvro':>10} {'peer':>10}  peer")
        for name, (peer, make, file) in PEERS.items():
            secs, median = ours[name]
            theirs = timed(make(folder / file), args.rounds)
            print(f"{name:6} {secs / median:10.0f} {secs / theirs:10.0f}  {peer}")


if __name__ == "__main__":
    main()

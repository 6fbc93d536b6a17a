"""A live Deepgram session's rate beside the websockets client, both against the loopback server
process answering each binary frame with one Results message (bench/loopback_ws_main.cpp, mode
"answer"): 10 minutes of 16 kHz 16-bit PCM in 100 ms chunks (6,000 frames of 3,200 bytes), pushed
by one task while another reads. Ours goes through `stt_deepgram(...).open_stream()` and
`async for`; the peer sends the same frames and decodes each answer with `json.loads`. Reports
chunks per second and push-to-event latency (median, 99th percentile, µs). Each client gets a warm-up
session, then the two take turns over --rounds rounds; the rate ratio is shown per round and as its
median (min, max), with the load average.

    cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRO_BUILD_BENCH=ON -DNUVRO_BUILD_TESTS=ON
    ninja -C build/bench loopback_ws
    pip install --target /tmp/bench_peers websockets
    PYTHONPATH=/tmp/bench_peers python3 bench/stt_stream.py [--build build/bench] [--chunks 6000] [--rounds 5]"""

import argparse
import asyncio
import json
import os
import time
from pathlib import Path

from _common import cpu_model, load_average, server_priority, spread, start_server, stop_server

ROOT = Path(__file__).resolve().parent.parent
CHUNK = b"\x11\x22" * 1600  # 100 ms of 16 kHz 16-bit mono


def summary(sent, got, secs):
    lat = sorted((g - s) * 1e6 for s, g in zip(sent, got))
    return len(got) / secs, lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)]


async def ours(url, n):
    os.environ["NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL"] = url
    from nuvro_agents._native import stt
    s = await stt.stt_deepgram("bench-key").open_stream()
    sent, got = [], []

    async def read():
        async for e in s.events():
            if e.kind == "partial":
                got.append(time.perf_counter())

    t0 = time.perf_counter()
    reader = asyncio.create_task(read())
    for _ in range(n):
        sent.append(time.perf_counter())
        await s.push_audio(CHUNK)
    await s.finish()
    await reader
    return summary(sent, got, time.perf_counter() - t0)


async def peer(url, n):
    import websockets
    sent, got = [], []
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        async def read():
            try:
                while True:
                    m = json.loads(await ws.recv())
                    if m["type"] == "Results":
                        got.append(time.perf_counter())
            except websockets.ConnectionClosed:
                pass

        t0 = time.perf_counter()
        reader = asyncio.create_task(read())
        for _ in range(n):
            sent.append(time.perf_counter())
            await ws.send(CHUNK)
        await ws.send(json.dumps({"type": "CloseStream"}, separators=(",", ":")))
        await reader
    return summary(sent, got, time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--chunks", type=int, default=6000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    server, port = start_server([Path(args.build) / "bench" / "loopback_ws", "answer"])
    priority = server_priority(server)
    try:
        url = f"ws://127.0.0.1:{port}/v1/listen"
        asyncio.run(ours(url, args.chunks // 10))  # warm-up, both sides
        asyncio.run(peer(url, args.chunks // 10))
        rounds = []
        for _ in range(args.rounds):
            rounds.append((asyncio.run(ours(url, args.chunks)), asyncio.run(peer(url, args.chunks)), load_average()))
    finally:
        stop_server(server)
    print(f"CPU: {cpu_model()}; {priority}")
    print(f"{'round':<6} {'client':<11} {'chunks/s':>9} {'median µs':>10} {'p99 µs':>9}")
    for i, (mine, theirs, load) in enumerate(rounds, 1):
        for name, (rate, med, p99) in (("nuvro", mine), ("websockets", theirs)):
            print(f"{i:<6} {name:<11} {rate:>9.0f} {med:>10.1f} {p99:>9.1f}")
        print(f"       nuvro / websockets: {mine[0] / theirs[0]:.2f}x  ({load})")
    print(f"nuvro / websockets chunks/s: {spread([m[0] / t[0] for m, t, _ in rounds])}")

if __name__ == "__main__":
    main()

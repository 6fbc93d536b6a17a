"""Batch transcription calls per second beside aiohttp, in one run, against the loopback server
process (bench/loopback_http_main.cpp), which answers a job's upload, creation and completed poll
at once. Ours: `stt_assemblyai(...).transcribe(audio_bytes(...))`; the peer: an aiohttp
ClientSession doing the same three requests (same headers and bodies) and decoding each answer.
Sequentially and with 64 calls in flight.

    make build CMAKE_ARGS=-DNUVRO_BUILD_BENCH=ON   # builds build/dev/bench/loopback_http
    pip install --target /tmp/bench_peers aiohttp
    PYTHONPATH=/tmp/bench_peers python3 bench/stt_remote.py [--calls 4000] [--rounds 5]

Reports calls per second (the median of the rounds; the two clients take turns, after a warm-up
each) and the ratio per round as its median (min, max), with the load average."""

import argparse
import asyncio
import json
import os
import statistics
import time
from pathlib import Path

from _common import cpu_model, load_average, server_priority, spread, start_server, stop_server
from nuvro_agents._native import stt

ROOT = Path(__file__).resolve().parent.parent
AUDIO = bytes(range(256)) * 64  # 16 KiB
KEY = "bench-key"
REQUEST = {"audio_url": None, "speech_model": "universal", "punctuate": True, "format_text": True}


async def timed(call, total, inflight):
    async def worker(n):
        for _ in range(n):
            await call()

    per = total // inflight
    t0 = time.perf_counter()
    await asyncio.gather(*(worker(per) for _ in range(inflight)))
    return per * inflight / (time.perf_counter() - t0)


async def ours(total, inflight):
    engine = stt.stt_assemblyai(KEY)
    audio = stt.audio_bytes(AUDIO, "wav")

    async def call():
        t = await engine.transcribe(audio)
        assert len(t.segments) == 2

    await timed(call, max(total // 10, inflight), inflight)  # warm-up: connections, caches
    return await timed(call, total, inflight)


async def peer(base, total, inflight):
    import aiohttp
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=64)) as s:
        async def call():
            async with s.post(base + "upload", data=AUDIO,
                              headers={"authorization": KEY, "content-type": "application/octet-stream"}) as r:
                r.raise_for_status()
                url = (await r.json())["upload_url"]
            body = json.dumps(dict(REQUEST, audio_url=url), separators=(",", ":"))
            async with s.post(base + "transcript", data=body,
                              headers={"authorization": KEY, "content-type": "application/json"}) as r:
                r.raise_for_status()
                job = (await r.json())["id"]
            async with s.get(base + "transcript/" + job, headers={"authorization": KEY}) as r:
                r.raise_for_status()
                result = await r.json()
            assert result["status"] == "completed" and len(result["utterances"]) == 2

        await timed(call, max(total // 10, inflight), inflight)
        return await timed(call, total, inflight)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "dev"))
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--server-threads", type=int, default=2)
    args = ap.parse_args()
    server, port = start_server([Path(args.build) / "bench" / "loopback_http", args.server_threads])
    priority = server_priority(server)
    try:
        base = f"http://127.0.0.1:{port}/v2/"
        os.environ["NUVRO_AGENTS_ASSEMBLYAI_BASE_URL"] = base
        rows = {}
        for inflight in (1, 64):
            asyncio.run(ours(args.calls // 10, inflight))  # warm-up, both sides
            asyncio.run(peer(base, args.calls // 10, inflight))
            got_ours, got_peer = [], []
            for _ in range(args.rounds):
                got_ours.append(asyncio.run(ours(args.calls, inflight)))
                got_peer.append(asyncio.run(peer(base, args.calls, inflight)))
            rows[inflight] = (statistics.median(got_ours), statistics.median(got_peer),
                              [o / p for o, p in zip(got_ours, got_peer)], load_average())
    finally:
        stop_server(server)
    print(f"cpu: {cpu_model()}; {priority}")
    print(f"{'mode':<12} {'nuvro calls/s':>14} {'aiohttp calls/s':>16}  ratio per round")
    for inflight, (o, p, ratios, load) in rows.items():
        mode = "sequential" if inflight == 1 else f"inflight{inflight}"
        print(f"{mode:<12} {o:>14.0f} {p:>16.0f}  {spread(ratios)}  ({load})")


if __name__ == "__main__":
    main()

"""Added latency of a streamed synthesis beside aiohttp, in one run. A server process (this file
with --serve) streams 2,000 pieces of 4 KiB, 2 ms apart, each opening with its CLOCK_MONOTONIC
send time (8 bytes, nanoseconds, little-endian); the clients take turns reading the same stream:
`tts_openai(...).synthesize_stream(...)` through `events()`, and an aiohttp ClientSession on
`content.iter_any()`.

    pip install --target /tmp/bench_peers aiohttp
    PYTHONPATH=/tmp/bench_peers python3 bench/tts_stream.py [--rounds 3] [--pieces 2000]

Added latency per piece: the time the client hands over the bytes holding its send time, minus
that send time, for both clients: that is what a caller waits. Ours holds one chunk back (so it can
mark the last one final): a piece is handed over once the next one has come, so its latency holds
the gap between pieces; that wait is part of the ratio. The same figure measured from the next
piece's send time (the hold-back taken out) is shown beside it, not in the ratio. Reports the
median and 99th percentile (µs) of each, and the ratio of the medians per round and as its median
(min, max) over the rounds, with the load average."""

import argparse
import asyncio
import os
import statistics
import struct
import subprocess
import sys
import time

PIECE = 4096
PATH = "/v1/audio/speech"


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


async def serve(pieces, gap):
    from aiohttp import web

    async def speech(request):
        await request.read()
        resp = web.StreamResponse(headers={"Content-Type": "audio/mpeg"})
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        pad = bytes(PIECE - 8)
        for _ in range(pieces):
            await resp.write(struct.pack("<Q", now_ns()) + pad)
            await asyncio.sleep(gap)
        await resp.write_eof()
        return resp

    app = web.Application()
    app.router.add_post(PATH, speech)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print("PORT", site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until stdin closes
    await runner.cleanup()


class Arrivals:
    """The stream's bytes in order; for each piece, when the client handed over its send time."""

    def __init__(self):
        self.size = 0
        self.head = bytearray()  # the current piece's first bytes, until its send time is whole
        self.sent, self.seen = [], []

    def add(self, data, t):
        pos = 0
        while pos < len(data):
            offset = self.size % PIECE
            if offset < 8:
                take = min(8 - offset, len(data) - pos)
                self.head += data[pos:pos + take]
                if len(self.head) == 8:
                    self.sent.append(struct.unpack("<Q", self.head)[0])
                    self.seen.append(t)
                    self.head.clear()
            else:
                take = min(PIECE - offset, len(data) - pos)
            pos += take
            self.size += take


async def ours(base):
    from nuvro_agents._native import tts
    os.environ["NUVRO_AGENTS_OPENAI_BASE_URL"] = base
    engine = tts.tts_openai("sk-bench")
    stream = await engine.synthesize_stream(tts.tts_request("hi", tts.voice_library("nova")))
    got = Arrivals()
    async for chunk in stream.events():
        got.add(chunk.bytes(), now_ns())
    # Piece i comes out once piece i + 1 is in: the hold-back shows as the gap between their send times.
    own = [(seen - sent) / 1e3 for seen, sent in zip(got.seen, got.sent)]
    after_next = [(seen - sent) / 1e3 for seen, sent in zip(got.seen, got.sent[1:])]
    return own, got.size, after_next


async def peer(base):
    import aiohttp
    async with aiohttp.ClientSession() as s:
        async with s.post(base + "audio/speech", json={"model": "tts-1", "input": "hi", "voice": "nova"},
                          headers={"Authorization": "Bearer sk-bench"}) as r:
            r.raise_for_status()
            got = Arrivals()
            async for data in r.content.iter_any():
                got.add(data, now_ns())
    return [(seen - sent) / 1e3 for seen, sent in zip(got.seen, got.sent)], got.size, None


def p99(v):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * 99 // 100)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pieces", type=int, default=2000)
    ap.add_argument("--gap-ms", type=float, default=2.0)
    args = ap.parse_args()
    if args.serve:
        asyncio.run(serve(args.pieces, args.gap_ms / 1e3))
        return

    import _common  # noqa: F401  (puts the dev build on the path)
    from _common import cpu_model, load_average, spread
    server = subprocess.Popen([sys.executable, __file__, "--serve", "--pieces", str(args.pieces),
                               "--gap-ms", str(args.gap_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        base = f"http://127.0.0.1:{port}/v1/"
        lat = {"nuvro": [], "aiohttp": []}
        held_out = []
        ratios = []
        for rnd in range(args.rounds):
            medians = {}
            for name, run in (("nuvro", ours), ("aiohttp", peer)):
                values, size, after_next = asyncio.run(run(base))
                assert size == args.pieces * PIECE, (name, size)
                lat[name] += values
                medians[name] = statistics.median(values)
                if after_next:
                    held_out += after_next
            ratios.append(medians["nuvro"] / medians["aiohttp"])
            print(f"round {rnd + 1}: median nuvro {medians['nuvro']:.1f} µs, aiohttp {medians['aiohttp']:.1f} µs, "
                  f"{ratios[-1]:.2f}x ({load_average()})")
    finally:
        server.stdin.close()
        server.wait()
    print(f"cpu: {cpu_model()}")
    print(f"{args.pieces} pieces of {PIECE} B, {args.gap_ms} ms apart, {args.rounds} rounds each, alternating")
    print(f"{'client':<9} {'median µs':>10} {'p99 µs':>9}")
    for name, v in lat.items():
        print(f"{name:<9} {statistics.median(v):>10.1f} {p99(v):>9.1f}")
    print(f"nuvro without its hold-back (from the next piece's send time): median {statistics.median(held_out):.1f} µs, "
          f"p99 {p99(held_out):.1f} µs (not in the ratio)")
    print(f"median latency nuvro / aiohttp (lower is better for nuvro): {spread(ratios)}")

if __name__ == "__main__":
    main()

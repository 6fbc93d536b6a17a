"""HTTP client request rate beside the Python peers, all against the loopback server process
(bench/loopback_http_main.cpp): POST 4 KiB of JSON, read a 1 KiB JSON answer; sequentially on one
connection and with 64 requests in flight. Our client is bench/net_http.cpp, on the network I/O
threads where the engines run it; the peers are aiohttp's ClientSession and httpx's AsyncClient
(when importable). Also the cost of a new TLS connection (ours, as a figure). The last line gives
the goal for one request at a time: the C++ client at least 4x aiohttp.

    cmake -B build/bench -DNUVRO_BUILD_BENCH=ON -DNUVRO_BUILD_TESTS=ON && ninja -C build/bench loopback_http net_http_bench
    python3 bench/net_http.py [--build build/bench] [--requests 20000]

The peers are not project dependencies beyond aiohttp: install httpx somewhere of its own and put
that on PYTHONPATH. Reports requests per second, median and 99th percentile latency (µs).

Our C++ client is not what a Python caller gets, so the same server is also driven from Python
through an engine: batch transcription (`stt_assemblyai(...).transcribe`, three requests a call)
beside aiohttp making the same three requests (bench/stt_remote.py's two clients), in requests per
second. All clients take turns over --rounds rounds; each ratio is shown as its median (min, max),
with the load average."""

import argparse
import asyncio
import statistics
import time
from pathlib import Path

from _common import cpu_model, cxx_results, goal_line, load_average, spread, start_server, stop_server

ROOT = Path(__file__).resolve().parent.parent
BODY = b"b" * 4096


def summary(lat, secs):
    lat = sorted(lat)
    return len(lat) / secs, lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)]


async def run_peer(post, total, inflight):
    lat = []

    async def worker(n):
        for _ in range(n):
            t0 = time.perf_counter()
            await post()
            lat.append((time.perf_counter() - t0) * 1e6)

    await asyncio.gather(*(worker(max(total // 10, inflight) // inflight) for _ in range(inflight)))  # warm-up
    lat.clear()
    t0 = time.perf_counter()
    await asyncio.gather(*(worker(total // inflight) for _ in range(inflight)))
    return summary(lat, time.perf_counter() - t0)


async def aiohttp_rows(url, total):
    import aiohttp
    rows = {}
    for inflight in (1, 64):
        conn = aiohttp.TCPConnector(limit=64)
        async with aiohttp.ClientSession(connector=conn) as s:
            async def post():
                async with s.post(url, data=BODY, headers={"content-type": "application/json"}) as r:
                    assert len(await r.read()) == 1024
            rows[inflight] = await run_peer(post, total, inflight)
    return rows


async def httpx_rows(url, total):
    try:
        import httpx
    except ImportError:
        return None
    rows = {}
    for inflight in (1, 64):
        limits = httpx.Limits(max_connections=64, max_keepalive_connections=64)
        async with httpx.AsyncClient(limits=limits) as c:
            async def post():
                r = await c.post(url, content=BODY, headers={"content-type": "application/json"})
                assert len(r.content) == 1024
            rows[inflight] = await run_peer(post, total, inflight)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build)
    import os
    import stt_remote  # the engine's client and the same requests from aiohttp
    server, port = start_server([build / "bench" / "loopback_http"])
    rounds = []
    try:
        url = f"http://127.0.0.1:{port}/bench"
        base = f"http://127.0.0.1:{port}/v2/"
        os.environ["NUVRO_AGENTS_ASSEMBLYAI_BASE_URL"] = base
        peer_total = max(args.requests // 4, 640)
        calls = max(args.requests // 12, 64)
        for inflight in (1, 64):  # warm-up of the engine and its peer
            asyncio.run(stt_remote.ours(calls // 10, inflight))
            asyncio.run(stt_remote.peer(base, calls // 10, inflight))
        for _ in range(args.rounds):
            ours = cxx_results([build / "bench" / "net_http_bench", port, args.requests])
            aio = asyncio.run(aiohttp_rows(url, peer_total))
            hx = asyncio.run(httpx_rows(url, peer_total))
            engine = {n: 3 * asyncio.run(stt_remote.ours(calls, n)) for n in (1, 64)}
            engine_peer = {n: 3 * asyncio.run(stt_remote.peer(base, calls, n)) for n in (1, 64)}
            rounds.append((ours, aio, hx, engine, engine_peer, load_average()))
    finally:
        stop_server(server)
    print(f"CPU: {cpu_model()}")
    print(f"{'round':<6} {'client':<10} {'mode':<12} {'req/s':>9} {'median µs':>10} {'p99 µs':>9}")
    for i, (ours, aio, hx, engine, engine_peer, load) in enumerate(rounds, 1):
        for mode, key in ((1, "sequential"), (64, "inflight64")):
            rows = [("nuvro C++", ours[key]), ("aiohttp", aio[mode])] + ([("httpx", hx[mode])] if hx else [])
            for name, (rps, med, p99) in rows:
                print(f"{i:<6} {name:<10} {key:<12} {rps:>9.0f} {med:>10.1f} {p99:>9.1f}")
            print(f"{i:<6} from Python through the engine, {key}: nuvro {engine[mode]:.0f} req/s, "
                  f"aiohttp {engine_peer[mode]:.0f} req/s ({load})")
    for mode, key in ((1, "sequential"), (64, "inflight64")):
        print(f"{key}: nuvro C++ client / aiohttp {spread([r[0][key][0] / r[1][mode][0] for r in rounds])}")
        print(f"{key}: from Python through the engine, nuvro / aiohttp {spread([r[3][mode] / r[4][mode] for r in rounds])}")
    rps, med, p99 = rounds[-1][0]["tls_new_connection"]
    print(f"new TLS connection + request (nuvro): median {med:.0f} µs, p99 {p99:.0f} µs")
    one_at_a_time = statistics.median(r[0]["sequential"][0] / r[1][1][0] for r in rounds)
    goal_line("the HTTP client, one request at a time, at least 4x aiohttp",
              [("sequential, C++ client / aiohttp", one_at_a_time, 4.0, False)])

if __name__ == "__main__":
    main()

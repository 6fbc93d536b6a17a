"""WebSocket client round trips beside the Python peers, all against a minimal blocking server
process (bench/blocking_ws_main.cpp, a thread per connection, one receive and one send a frame)
that is much faster than any of the clients: 3,200-byte binary frames (100 ms of 16 kHz PCM) and
100-byte text frames, one at a time on one connection. Our client is bench/net_ws.cpp, run on an
I/O thread as the engine runs every live session; the peers are the websockets client and
aiohttp's (as a figure). Beside them, the floor: the same round trips from a blocking C++ socket
that builds and reads its frames by hand, what the connection and the server cost alone. Also
connect + upgrade times, plain and TLS.

    cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRO_BUILD_BENCH=ON -DNUVRO_BUILD_TESTS=ON
    ninja -C build/bench blocking_ws net_ws_bench
    pip install --target /tmp/bench_peers websockets aiohttp
    PYTHONPATH=/tmp/bench_peers python3 bench/net_ws.py [--build build/bench] [--round-trips 20000]

The peers are not project dependencies: install them somewhere of their own. Reports round trips
per second, median and 99th percentile latency (µs). --baseline DIR also runs the net_ws_bench
of another bench tree (e.g. main's) in the same rounds, for before/after figures.

Our C++ client is not what a Python caller gets, so a second server process (mode "answer", one
Results message per binary frame) is also driven from Python through an engine: a live Deepgram
session pushing one 3,200-byte frame and awaiting its partial result, one at a time, beside the
websockets client sending the same frame and decoding the answer with `json.loads`. All clients
take turns over --rounds rounds; each ratio is shown as its median (min, max), with the load
average.

The engine's answer arrives on its I/O thread and must reach the loop's thread, so the same round
also times the floor of that hand-off (an asyncio future completed from another thread) and prints
what the Python path must cost at least: our C++ client's round trip plus that floor."""

import argparse
import asyncio
import json
import os
import time
from pathlib import Path

from _common import (cpu_model, cxx_results, load_average, plain_future, server_priority, spread, start_server,
                     stop_server)

ROOT = Path(__file__).resolve().parent.parent
PAYLOADS = {"binary3200": b"\x11" * 3200, "text100": "t" * 100}


def summary(lat, secs):
    lat = sorted(lat)
    return len(lat) / secs, lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)]


async def timed(send, recv, payload, n):
    for _ in range(max(n // 10, 10)):  # warm-up
        await send(payload)
        await recv()
    lat = []
    t0 = time.perf_counter()
    for _ in range(n):
        t = time.perf_counter()
        await send(payload)
        got = await recv()
        assert len(got) == len(payload)
        lat.append((time.perf_counter() - t) * 1e6)
    return summary(lat, time.perf_counter() - t0)


async def websockets_rows(url, n):
    import websockets
    rows = {}
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        for name, payload in PAYLOADS.items():
            rows[name] = await timed(ws.send, ws.recv, payload, n)
    return rows


async def engine_round_trips(url, n):
    """Push one frame through a live Deepgram session and await its partial result, n times."""
    os.environ["NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL"] = url
    from nuvro_agents._native import stt
    s = await stt.stt_deepgram("bench-key").open_stream()
    events = s.events().__aiter__()
    frame = PAYLOADS["binary3200"]

    async def send(p):
        await s.push_audio(p)

    async def recv():
        while (await events.__anext__()).kind != "partial":
            pass
        return frame  # the answer stands for the frame
    row = await timed(send, recv, frame, n)
    await s.finish()
    return row


async def websockets_answers(url, n):
    """The same frames from the websockets client, each answer decoded."""
    import websockets
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        frame = PAYLOADS["binary3200"]

        async def recv():
            while json.loads(await ws.recv())["type"] != "Results":
                pass
            return frame
        return await timed(ws.send, recv, frame, n)


async def aiohttp_rows(url, n):
    try:
        import aiohttp
    except ImportError:
        return None
    rows = {}
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url, max_msg_size=0, compress=0) as ws:
            async def send(p):
                await (ws.send_bytes(p) if isinstance(p, bytes) else ws.send_str(p))

            async def recv():
                return (await ws.receive()).data
            for name, payload in PAYLOADS.items():
                rows[name] = await timed(send, recv, payload, n)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--baseline", help="another bench tree whose net_ws_bench runs in the same rounds")
    ap.add_argument("--round-trips", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build)
    server, port = start_server([build / "bench" / "blocking_ws"])
    answers, answers_port = start_server([build / "bench" / "blocking_ws", "answer"])
    rounds = []
    priority = server_priority(server)
    try:
        url = f"ws://127.0.0.1:{port}/bench"
        listen = f"ws://127.0.0.1:{answers_port}/v1/listen"
        for _ in range(args.rounds):
            ours = cxx_results([build / "bench" / "net_ws_bench", port, args.round_trips])
            base = (cxx_results([Path(args.baseline) / "bench" / "net_ws_bench", port, args.round_trips])
                    if args.baseline else None)
            wsk = asyncio.run(websockets_rows(url, args.round_trips))
            aio = asyncio.run(aiohttp_rows(url, args.round_trips))
            engine = asyncio.run(engine_round_trips(listen, args.round_trips // 4))
            engine_peer = asyncio.run(websockets_answers(listen, args.round_trips // 4))
            floor = asyncio.run(plain_future(args.round_trips // 4)) * 1e6
            rounds.append((ours, wsk, aio, engine, engine_peer, floor, load_average(), base))
    finally:
        for proc in (server, answers):
            stop_server(proc)
    print(f"CPU: {cpu_model()}; {priority}")
    print(f"{'round':<6} {'client':<16} {'frames':<11} {'rt/s':>8} {'median µs':>10} {'p99 µs':>9}")
    for i, (ours, wsk, aio, engine, engine_peer, floor, load, base) in enumerate(rounds, 1):
        for key in PAYLOADS:
            rows = [("nuvro C++", ours[key])] + ([("nuvro C++ (base)", base[key])] if base else [])
            rows += [("websockets", wsk[key])] + ([("aiohttp", aio[key])] if aio else [])
            rows += [("floor (raw C++)", ours["floor_" + key])]
            for name, (rps, med, p99) in rows:
                print(f"{i:<6} {name:<16} {key:<11} {rps:>8.0f} {med:>10.1f} {p99:>9.1f}")
        for name, (rps, med, p99) in (("nuvro eng.", engine), ("websockets", engine_peer)):
            print(f"{i:<6} {name:<16} {'answered':<11} {rps:>8.0f} {med:>10.1f} {p99:>9.1f}  ({load})")
        print(f"{i:<6} plain future from a thread: {floor:.1f} µs; C++ round trip + that floor "
              f"{ours['binary3200'][1] + floor:.1f} µs; twice websockets' rate needs "
              f"{1e6 / (2 * engine_peer[0]):.1f} µs a round trip")
    for key in PAYLOADS:
        print(f"{key}: nuvro C++ client / websockets {spread([r[0][key][0] / r[1][key][0] for r in rounds])}; "
              f"of the floor's rate: nuvro {spread([r[0][key][0] / r[0]['floor_' + key][0] for r in rounds])}, "
              f"websockets {spread([r[1][key][0] / r[0]['floor_' + key][0] for r in rounds])}")
        if rounds[0][7]:
            print(f"{key}: baseline C++ client / websockets {spread([r[7][key][0] / r[1][key][0] for r in rounds])}")
    print(f"answered frames from Python through the engine: nuvro / websockets "
          f"{spread([r[3][0] / r[4][0] for r in rounds])}")
    for key in ("connect_plain", "connect_tls"):
        _, med, p99 = rounds[-1][0][key]
        print(f"{key} (nuvro, connect + upgrade): median {med:.0f} µs, p99 {p99:.0f} µs")


if __name__ == "__main__":
    main()

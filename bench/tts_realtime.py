"""Added latency of realtime audio events, in one run: a server process sends 2,000 audio messages
5 ms apart over a loopback WebSocket, in the Conversational AI form or as OpenAI Realtime's
`response.audio.delta`, the first 8 decoded bytes of each holding its CLOCK_MONOTONIC send time; a
client notes when the audio reaches it. Two clients take turns over the same server: our engine's
`open_realtime().events()` (`tts_elevenlabs` or `tts_openai_realtime`; the event reaches Python with
its bytes decoded) and a websockets client doing `json.loads` and `b64decode`. Two sizes: 20 ms
(640 B) and 1 s (32 kB) of 16 kHz 16-bit audio. Gemini Live takes the same path as these two.

    PYTHONPATH=build/dev/python python3 bench/tts_realtime.py [--rounds 2] [--count 2000]
        [--protocol convai|openai_realtime|all]

Reports, per protocol, size and client, the median and p99 of the added latency in microseconds (lower is
better) and our median over the peer's."""

import argparse
import asyncio
import base64
import json
import os
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse

from _common import cpu_model

GAP = 0.005
SIZES = {"20 ms": 640, "1 s": 32000}

# Per protocol: the path, the message around the base64 audio, our engine and where the peer
# finds the audio in a message.
PROTOCOLS = {
    "convai": {
        "path": "/v1/convai/conversation",
        "head": '{"type":"audio","audio_event":{"audio_base_64":"',
        "tail": '","event_id":0}}',
        "variable": "NUVRO_AGENTS_ELEVENLABS_CONVAI_BASE_URL",
        "engine": lambda tts: tts.tts_elevenlabs("bench-key", agent_id="bench"),
        "audio": lambda m: m["audio_event"]["audio_base_64"],
    },
    "openai_realtime": {
        "path": "/v1/realtime",
        "head": '{"type":"response.audio.delta","response_id":"r","delta":"',
        "tail": '"}',
        "variable": "NUVRO_AGENTS_OPENAI_REALTIME_BASE_URL",
        "engine": lambda tts: tts.tts_openai_realtime("bench-key"),
        "audio": lambda m: m["delta"],
    },
}


# ---- the server process ------------------------------------------------------------------------

async def serve():
    from websockets.asyncio.server import serve as ws_serve

    async def handler(conn):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(conn.request.path).query)
        size, count = int(query["size"][0]), int(query["count"][0])
        protocol = PROTOCOLS[query["protocol"][0]]
        # The first 9 bytes (time and one zero) are 12 base64 characters of their own, so the rest
        # is encoded once and only the time is encoded per message.
        head = protocol["head"]
        tail = base64.b64encode(bytes(size - 9)).decode() + protocol["tail"]
        start = time.monotonic()
        for i in range(count):
            delay = start + i * GAP - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            stamp = base64.b64encode(struct.pack("<qx", time.monotonic_ns())).decode()
            await conn.send(head + stamp + tail)
        await conn.close()

    async with ws_serve(handler, "127.0.0.1", 0, max_size=1 << 26, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


# ---- the clients -------------------------------------------------------------------------------

async def ours(url, protocol):
    from nuvro_agents._native import tts
    os.environ[protocol["variable"]] = url
    session = await protocol["engine"](tts).open_realtime()
    out = []
    async for event in session.events():
        if event.kind != "audio_out":
            continue
        now = time.monotonic_ns()
        head = bytes(event.to_dict()["chunk"]["bytes"][:8])
        out.append(now - struct.unpack("<q", head)[0])
    await session.close()
    return out


async def peer(url, protocol):
    from websockets.asyncio.client import connect
    out = []
    async with connect(url, max_size=1 << 26, ping_interval=None) as ws:
        async for message in ws:
            audio = base64.b64decode(protocol["audio"](json.loads(message)))
            now = time.monotonic_ns()
            out.append(now - struct.unpack_from("<q", audio)[0])
    return out


def p99(v):
    return sorted(v)[int(len(v) * 0.99)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--protocol", choices=[*PROTOCOLS, "all"], default="all")
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        asyncio.run(serve())
        return
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        print(f"# {cpu_model()}; {args.count} messages {GAP * 1000:.0f} ms apart, {args.rounds} rounds each")
        print(f"{'protocol':16} {'size':6} {'client':10} {'median us':>10} {'p99 us':>10}")
        chosen = list(PROTOCOLS) if args.protocol == "all" else [args.protocol]
        for pname in chosen:
            protocol = PROTOCOLS[pname]
            for name, size in SIZES.items():
                url = (f"ws://127.0.0.1:{port}{protocol['path']}?size={size}&count={args.count}"
                       f"&protocol={pname}")
                got = {"ours": [], "websockets": []}
                for _ in range(args.rounds):
                    for client, run in (("ours", ours), ("websockets", peer)):
                        lat = asyncio.run(run(url, protocol))
                        assert len(lat) == args.count, (client, len(lat))
                        got[client] += lat
                for client, lat in got.items():
                    print(f"{pname:16} {name:6} {client:10} {statistics.median(lat) / 1000:10.1f} "
                          f"{p99(lat) / 1000:10.1f}")
                ratio = statistics.median(got["ours"]) / statistics.median(got["websockets"])
                print(f"{pname:16} {name:6} median ours / websockets: {ratio:.2f}")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()

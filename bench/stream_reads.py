"""Reads of items a stream already holds, for every stream class of the module, beside an async
generator over an asyncio.Queue holding as many items: microseconds per item read.

Each round fills the stream first (and lets it settle), then times the reads alone. Each row runs
in processes of its own: the events of a harness are made on the engine's threads, and what reading
them costs depends on where those threads ran, which differs from one process to the next.

    PYTHONPATH=build/dev/python python3 bench/stream_reads.py [--rounds 5] [--procs 3]

Reports the median over the processes of each one's median round, lower is better."""

import argparse
import asyncio
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from _common import cpu_model
from nuvro_agents._native import agent_sdk, channel, coding_cli, stt, tts, voice
from nuvro_agents._native import callable as cl
from nuvro_agents._native import observability as o
from nuvro_agents._native import sandbox
from nuvro_agents._native import stt_harness as sh

SETTLE = 0.05  # seconds for events made by engine work to reach the stream


async def timed(read, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await read()
    return (time.perf_counter() - t0) / n * 1e6


async def queue_peer(n=2000):
    q = asyncio.Queue()
    for _ in range(n):
        q.put_nowait(b"x")

    async def items():
        while True:
            yield await q.get()
    it = items()
    return await timed(it.__anext__, n)


async def chunks(n=2000):
    engine = tts._test_engine({"chunks": [f"c{i}" for i in range(n)]})
    stream = await engine.synthesize_stream(tts.tts_request("abc", tts.voice_library("alpha")))
    return await timed(stream.events().__anext__, n)


async def realtime(n=2000):
    session = await tts._test_engine({"events": {"push_text": ["echo", "done"]}}).open_realtime()
    it = session.events()
    for i in range(n // 2):
        await session.push_text(f"t{i}")
    await asyncio.sleep(SETTLE)
    return await timed(it.__anext__, n)


async def bus(n=2000):
    b = o.EventBus()
    it = b.stream()
    for i in range(n):
        b.emit_tool_invoked(f"t{i}", 0, 0, True)
    return await timed(it.__anext__, n)


async def conversation(n=400):
    conv = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    it = conv.events()
    for i in range(n // 4):
        await conv.push_text(f"t{i}")
    await asyncio.sleep(SETTLE)
    return await timed(it.__anext__, n)


VOICE_HELD = 64  # a voice session's events wait in a stream of this many; the pump waits for room


async def voice_events(n=VOICE_HELD - 4, sessions=4):
    # One event a push, fewer than a session's stream holds: past that, each read would also wake
    # the pump waiting for room, and time it making the next event. Several sessions, so that the
    # reads are not mostly the first few of a loop.
    opened = []
    for _ in range(sessions):
        s = await stt.mock_speech_to_text(text="all done").open_stream()
        for _ in range(n):
            await s.push_audio(b"\0")
        v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        opened.append((v, v.events()))
    await asyncio.sleep(4 * SETTLE)  # the pumps read the pushed audio first
    reads = iter([it.__anext__ for _, it in opened for _ in range(n)])
    us = await timed(lambda: next(reads)(), n * sessions)
    for v, _ in opened:
        await v.close()
    return us


async def speech(n=1000):
    s = await stt.mock_speech_to_text("done").open_stream()
    it = s.events()
    for _ in range(n):
        await s.push_audio(b"x")
    await asyncio.sleep(SETTLE)
    us = await timed(it.__anext__, n)
    await s.close()
    return us


async def speech_harness(n=None):
    audio = stt.audio_pcm([0.25] * 16000 * 10, 16000, 1)
    h = sh.SttHarness(sh.SttHarnessSpec("h", voice_mode="live", diarization="off"),
                      stt.mock_speech_to_text(text="hi"), audio)
    events, count = h.events(), h.events()
    await h.run()
    await asyncio.sleep(SETTLE)
    n = 0
    while (await count.recv())["kind"] != "finished":
        n += 1
    return await timed(events.recv, n)


async def agent_sdk_events(n=None):
    h = agent_sdk.AgentSdkHarness.mock()
    events, count = h.events(), h.events()
    for i in range(20):
        await h.run(f"prompt {i}")
    await asyncio.sleep(SETTLE)
    return await timed(events.recv, await queued(count))


async def sandbox_events(n=200):
    client = sandbox.SandboxClient.local_default()
    events = client.events()
    for i in range(n // 4):
        await client.run({"language": "js", "code": f"{i}"})
    await asyncio.sleep(SETTLE)
    return await timed(events.recv, n)


async def queued(count):
    """How many events a second subscriber of the same source holds."""
    n = 0
    while True:
        try:
            await asyncio.wait_for(count.recv(), 0.05)
            n += 1
        except asyncio.TimeoutError:
            return n


def shout(inp, ctx):
    return inp["user"].upper()


async def channel_events(n=None):
    h = channel.ChannelHarness()
    await h.attach_memory(channel.InMemoryProvider("mem"))
    events, count = h.events(), h.events()
    target = cl.Callable.from_callable(shout)
    for i in range(100):
        await h.open_thread("mem", f"peer{i}", target)
    await asyncio.sleep(SETTLE)
    return await timed(events.recv, await queued(count))


async def channel_burst(readers, messages=100):
    # Not queued beforehand: reader tasks wait on an echo thread's events while 100 inbound
    # messages (400 events) are pushed at once; the time from the push to the last event read.
    h = channel.ChannelHarness()
    prov = channel.InMemoryProvider("mem")
    await h.attach_memory(prov)
    await h.open_thread("mem", "u", cl.Callable.from_callable(lambda inp, ctx: inp["user"]))
    s = h.events()
    got = []

    async def reader():
        while (await s.recv()) is not None:
            got.append(time.perf_counter())
    tasks = [asyncio.ensure_future(reader()) for _ in range(readers)]
    await asyncio.sleep(SETTLE)
    t0 = time.perf_counter()
    for i in range(messages):
        prov.push_inbound("u", f"p{i}", f"m{i}")
    while len(got) < 4 * messages and time.perf_counter() - t0 < 10:
        await asyncio.sleep(0.001)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await h.shutdown()
    return (got[-1] - t0) / len(got) * 1e6


async def channel_one_reader(n=None):
    return await channel_burst(1)


async def channel_two_readers(n=None):
    return await channel_burst(2)


FAKE_TOOL = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "fake_tool.sh"


async def coding_cli_events(n=None):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "bin").mkdir()
        shutil.copyfile(FAKE_TOOL, tmp / "bin" / "codex")
        (tmp / "bin" / "codex").chmod(0o700)
        conf = tmp / "bin" / "codex.d"
        conf.mkdir()
        (tmp / "out.txt").write_text("".join(f"l{i}\n" for i in range(5)))
        (conf / "stdout").write_text(str(tmp / "out.txt"))  # the tool copies the file it names
        os.environ["PATH"] = f"{tmp / 'bin'}{os.pathsep}{os.environ['PATH']}"
        (tmp / "ws").mkdir()
        h = coding_cli.CodingCliHarness.local_default()
        events, count = h.events(), h.events()
        for _ in range(20):
            await h.run_headless({"vendor": "codex", "prompt": "go", "workdir": str(tmp / "ws")})
        await asyncio.sleep(SETTLE)
        return await timed(events.recv, await queued(count))


ROWS = [
    ("asyncio.Queue + async gen", queue_peer),
    ("AudioChunkIter", chunks),
    ("RealtimeEventIter", realtime),
    ("EventStream (event bus)", bus),
    ("ConversationEventStream", conversation),
    ("VoiceEventIter", voice_events),
    ("speech stream events", speech),
    ("SttHarness events", speech_harness),
    ("AgentSdkEventStream", agent_sdk_events),
    ("SandboxEventStream", sandbox_events),
    ("ChannelEventStream", channel_events),
    ("ChannelEventStream burst, 1 task", channel_one_reader),
    ("ChannelEventStream burst, 2 tasks", channel_two_readers),
    ("CodingCliEventStream", coding_cli_events),
]


def one_row(index, rounds):
    """Runs in its own process: the median of `rounds` of row `index`."""
    print(statistics.median(asyncio.run(ROWS[index][1]()) for _ in range(rounds)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--procs", type=int, default=3,
                    help="processes per row: where the engine's threads left an event's memory, and so "
                         "what a read costs, differs from one process to the next")
    ap.add_argument("--row", type=int, help=argparse.SUPPRESS)
    ap.add_argument("only", nargs="*", help="rows whose name holds one of these words")
    args = ap.parse_args()
    if args.row is not None:
        one_row(args.row, args.rounds)
        return
    print(f"cpu: {cpu_model()}, python {sys.version.split()[0]}")
    print(f"{'stream, items already queued':32s} {'us/item':>9s}  "
          f"(median of {args.procs} processes, each the median of {args.rounds} rounds; range)")
    for index, (name, _) in enumerate(ROWS):
        if args.only and not any(w.lower() in name.lower() for w in args.only):
            continue
        runs = [float(subprocess.run([sys.executable, __file__, "--row", str(index), "--rounds", str(args.rounds)],
                                     check=True, capture_output=True, text=True).stdout.split()[-1])
                for _ in range(args.procs)]
        print(f"{name:32s} {statistics.median(runs):9.2f}  ({min(runs):.2f}-{max(runs):.2f})")


if __name__ == "__main__":
    main()

"""The live speech engines end to end against the websockets loopback server, reached through their
NUVRO_AGENTS_*_STREAMING / *_LISTEN base URL settings: sessions read with `async for` while another
task pushes, the speech harness and a voice session over them."""

import asyncio
import gc
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_ws import LoopbackWs, Script, Step  # noqa: E402

from nuvro_agents._native import stt, stt_harness as sh, voice  # noqa: E402

TERMINATE = '{"type":"Terminate"}'
CLOSE_STREAM = '{"type":"CloseStream"}'


def turn(text, end_of_turn, words=()):
    return json.dumps({"type": "Turn", "turn_order": 0, "turn_is_formatted": end_of_turn, "end_of_turn": end_of_turn,
                       "transcript": text, "end_of_turn_confidence": 0.5,
                       "words": [{"text": w, "start": s, "end": e} for w, s, e in words]})


def results(text, is_final, start=0.5, duration=0.5, speaker=None):
    word = {"word": text.lower(), "punctuated_word": text, "start": start, "end": start + duration}
    if speaker is not None:
        word["speaker"] = speaker
    return json.dumps({"type": "Results", "is_final": is_final, "start": start, "duration": duration,
                       "channel": {"alternatives": [{"transcript": text, "confidence": 0.9, "words": [word]}]}})


# Per engine: its endpoint setting, its path, its constructor, its closing message and what the
# service says: one partial after the first chunk, then its final once the caller has finished.
ENGINES = {
    "assemblyai": ("NUVRO_AGENTS_ASSEMBLYAI_STREAMING_BASE_URL", "/v3/ws", stt.stt_assemblyai, TERMINATE,
                   [json.dumps({"type": "Begin", "id": "s1"})], turn("hel", False),
                   [turn("Hello.", True, [("Hello.", 0, 500)]), json.dumps({"type": "Termination"})]),
    "deepgram": ("NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL", "/v1/listen", stt.stt_deepgram, CLOSE_STREAM,
                 [], results("hel", False),
                 [results("Hello.", True), json.dumps({"type": "Metadata", "request_id": "r1"})]),
}


def engine_on(monkeypatch, srv, name):
    setting, path, make, *_ = ENGINES[name]
    monkeypatch.setenv(setting, srv.url(path))
    return make("live-key")


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ENGINES)
async def test_partials_arrive_while_pushing_then_the_final_after_finish(monkeypatch, name):
    _, _, _, closing, opening, partial, last = ENGINES[name]
    steps = ([Step.text(m) for m in opening] + [Step.await_frames(1), Step.text(partial), Step.await_text(closing)]
             + [Step.text(m) for m in last] + [Step.close()])
    async with LoopbackWs() as srv:
        srv.script(Script(steps))
        s = await engine_on(monkeypatch, srv, name).open_stream()
        got = []

        async def read():
            async for e in s.events():
                got.append(e)
        reader = asyncio.create_task(read())
        await s.push_audio(b"\x01\x02" * 800)
        # The partial reaches the reader while the session still runs.
        for _ in range(500):
            if any(e.kind == "partial" for e in got):
                break
            await asyncio.sleep(0.01)
        assert [e.kind for e in got if e.kind != "metadata"] == ["partial"]
        await s.push_audio(b"")
        await s.push_audio(b"\x03\x04" * 800)
        await s.finish()
        with pytest.raises(RuntimeError, match=f"^transport error: {name}: stream closed$"):
            await s.push_audio(b"late")
        await asyncio.wait_for(reader, 5)
        kinds = [e.kind for e in got]
        assert kinds == {"assemblyai": ["metadata", "partial", "final", "utterance_end"],
                         "deepgram": ["partial", "final", "metadata"]}[name]
        final = next(e for e in got if e.kind == "final").to_dict()["segment"]
        assert final["text"] == "Hello."
        (conn,) = srv.connections
        assert [(f.kind, f.data) for f in conn.frames if f.kind != "close"] == [
            ("binary", b"\x01\x02" * 800), ("binary", b"\x03\x04" * 800), ("text", closing.encode())]
        assert dict((k.lower(), v) for k, v in conn.headers)["authorization"] == (
            "live-key" if name == "assemblyai" else "Token live-key")


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ENGINES)
async def test_a_refused_upgrade_fails_the_open(monkeypatch, name):
    async with LoopbackWs() as srv:
        srv.script(Script(refuse=401))
        with pytest.raises(RuntimeError, match="^transport error: ws connect: HTTP error: 401 Unauthorized$"):
            await engine_on(monkeypatch, srv, name).open_stream()


@pytest.mark.asyncio
async def test_harness_reads_a_final_sent_well_after_terminate(monkeypatch):
    async with LoopbackWs() as srv:
        srv.script(Script([Step.text(json.dumps({"type": "Begin", "id": "h"})), Step.await_text(TERMINATE),
                           Step.sleep(0.4), Step.text(turn("Late but here.", True, [("Late", 0, 300)])),
                           Step.text(json.dumps({"type": "Termination"})), Step.close()]))
        engine = engine_on(monkeypatch, srv, "assemblyai")
        audio = stt.audio_pcm([0.25] * 4800, 16000, 1)
        h = sh.SttHarness(sh.SttHarnessSpec("live", diarization="off"), engine, audio)
        conv = await asyncio.wait_for(h.run(), 10)
        assert [t.text for t in conv.turns] == ["Late but here."]
        assert conv.backend == "assemblyai"
        (conn,) = srv.connections
        assert any(f.kind == "text" and f.data == TERMINATE.encode() for f in conn.frames)


@pytest.mark.asyncio
async def test_voice_session_over_a_live_deepgram_session(monkeypatch):
    async with LoopbackWs() as srv:
        srv.script(Script([Step.await_frames(1), Step.text(results("Hi", False, speaker=2)),
                           Step.text(results("Hi there.", True, speaker=2)), Step.await_text(CLOSE_STREAM),
                           Step.close()]))
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream(diarize=True)
        await s.push_audio(b"\x00\x01" * 1600)
        v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        it = v.events()
        seen = []
        while not any(e.kind == "user_turn" for e in seen):
            seen.append(await asyncio.wait_for(it.__anext__(), 5))
        kinds = [e.kind for e in seen]
        assert "partial_transcript" in kinds and kinds[-1] == "user_turn"
        assert seen[-1].to_dict()["text"] == "Hi there."
        await v.close()


# ---- reads that wait on a live session ---------------------------------------------------------------

def two_partials_script():
    return Script([Step.await_frames(1), Step.text(results("a", False)), Step.await_frames(1),
                   Step.text(results("b", False)), Step.await_text(CLOSE_STREAM), Step.close()])


async def partial_text(aw):
    return (await asyncio.wait_for(aw, 5)).to_dict()["text"]


@pytest.mark.asyncio
async def test_cancelled_waiting_reads_lose_no_event(monkeypatch):
    async with LoopbackWs() as srv:
        srv.script(two_partials_script())
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
        it = s.events()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        for _ in range(20):
            pending = it.__anext__()
            assert pending.cancel() and pending.done() and pending.cancelled()
            with pytest.raises(asyncio.CancelledError):
                await pending
        await s.push_audio(b"\x00" * 320)
        assert await partial_text(it.__anext__()) == "a"
        await s.push_audio(b"\x00" * 320)
        await s.finish()
        assert [e.to_dict()["text"] async for e in it] == ["b"]


@pytest.mark.asyncio
async def test_waiting_readers_take_events_in_the_order_they_asked(monkeypatch):
    async with LoopbackWs() as srv:
        srv.script(two_partials_script())
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
        it = s.events()
        first, second = it.__anext__(), it.__anext__()   # the first waits on the loop, the second in a task
        reads = asyncio.gather(partial_text(first), partial_text(second))
        await asyncio.sleep(0.02)
        await s.push_audio(b"\x00" * 320)
        await s.push_audio(b"\x00" * 320)
        assert await reads == ["a", "b"]
        # Awaiting a finished read again gives its event again.
        assert (await first).to_dict()["text"] == "a"
        await s.finish()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(it.__anext__(), 5)


@pytest.mark.asyncio
async def test_a_waiting_read_learns_its_session_was_taken(monkeypatch):
    async with LoopbackWs() as srv:
        srv.script(two_partials_script())
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
        waiting = asyncio.ensure_future(s.events().__anext__())
        await asyncio.sleep(0.02)
        v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        with pytest.raises(RuntimeError, match=r"^StreamingSession was consumed \(e\.g\. by VoiceSession\.open\)$"):
            await asyncio.wait_for(waiting, 5)
        await v.close()


@pytest.mark.asyncio
async def test_a_read_waiting_for_its_turn_outlives_the_dropped_session(monkeypatch):
    # One read holds the reader's turn, two wait for it; the first two are cancelled and the session
    # is closed and dropped, so the last read's turn is all that is left of it.
    async with LoopbackWs() as srv:
        srv.script(Script([Step.await_text(CLOSE_STREAM), Step.close()]))
        for _ in range(20):
            s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
            it = s.events()
            reads = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
            await asyncio.sleep(0.005)
            reads[0].cancel()
            reads[1].cancel()
            await s.close()
            del s, it
            gc.collect()
            done = await asyncio.wait_for(asyncio.gather(*reads, return_exceptions=True), 5)
            assert [type(r) for r in done[:2]] == [asyncio.CancelledError] * 2
            # The last read ends, or fails with the session's closing, whichever came first.
            assert isinstance(done[2], (StopAsyncIteration, RuntimeError))


# Ways to give up on a read that waits on a quiet session; each must leave nothing behind.
async def wait_for_times_out(it):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 1e-6)


async def timeout_block_ends(it):
    with pytest.raises(asyncio.TimeoutError):
        async with asyncio.timeout(1e-6):
            await it.__anext__()


async def task_is_cancelled(it):
    t = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0)
    t.cancel()
    with pytest.raises(asyncio.CancelledError):
        await t


async def cancelled_read_awaited_in_a_task(it):
    pending = it.__anext__()
    assert pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.ensure_future(pending)


GIVING_UP = {"wait_for": wait_for_times_out, "asyncio.timeout": timeout_block_ends,
             "cancelled task": task_is_cancelled, "cancel() then awaited": cancelled_read_awaited_in_a_task}


@pytest.mark.asyncio
@pytest.mark.parametrize("give_up", GIVING_UP.values(), ids=GIVING_UP.keys())
async def test_reads_given_up_on_a_quiet_session_keep_nothing(monkeypatch, give_up):
    async with LoopbackWs() as srv:
        srv.script(Script([Step.stall()]))
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
        it = s.events()
        await give_up(it)
        gc.collect()
        before = len(gc.get_objects())
        for _ in range(10_000):
            await give_up(it)
        gc.collect()
        kept = len(gc.get_objects()) - before
        await s.close()
        assert kept < 100


# ---- a service that sends its close frame and keeps the connection ----------------------------------

CLOSE_FRAME = b"\x88\x02\x03\xe8"  # code 1000, unmasked, as a service sends it


async def events_after(s, it, call):
    """What the events give after `call` (None: nothing is called) and how long they took to end."""
    loop = asyncio.get_running_loop()
    started = loop.time()
    if call is not None:
        await call(s)
    got = []
    try:
        async with asyncio.timeout(20):
            async for e in it:
                got.append(e.kind)
    except RuntimeError as e:
        got.append(f"error: {e}")
    return got, loop.time() - started


async def push_then_close(s):
    await s.push_audio(b"\x00" * 320)
    await s.close()


async def push_then_finish(s):
    await s.push_audio(b"\x00" * 320)
    await s.finish()


# What the caller does once the service's close frame has come, and the most the events may take to
# end after it: at once for a call that ends the session (well inside the 5 s close time limit),
# within the close time limit for none.
AFTER_CLOSE_FRAME = {
    "nothing": (None, 15),
    "close()": (lambda s: s.close(), 3),
    "finish()": (lambda s: s.finish(), 3),
    "push, close()": (push_then_close, 3),
    "push, finish()": (push_then_finish, 3),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("call, bound", AFTER_CLOSE_FRAME.values(), ids=AFTER_CLOSE_FRAME.keys())
async def test_a_close_frame_on_a_connection_the_service_keeps_ends_the_events(monkeypatch, call, bound):
    async with LoopbackWs() as srv:
        srv.script(Script([Step.text(results("a", False)), Step.raw(CLOSE_FRAME)]))
        s = await engine_on(monkeypatch, srv, "deepgram").open_stream()
        it = s.events()
        assert (await asyncio.wait_for(it.__anext__(), 5)).kind == "partial"
        await asyncio.sleep(0.2)  # the close frame right behind the partial has been read
        got, took = await events_after(s, it, call)
        assert got == []
        assert took < bound
        await s.close()

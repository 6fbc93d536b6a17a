"""ElevenLabs Conversational AI sessions (`tts_elevenlabs(..., agent_id=...).open_realtime()`) against
the websockets loopback server (tests/support)."""

import asyncio
import base64
import gc
import json
import pathlib
import random
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_ws import LoopbackWs, Script, Step  # noqa: E402

from nuvro_agents._native import guest, tts, voice  # noqa: E402

PATH = "/v1/convai/conversation"
GUARD = 20
NO_AGENT = ('internal: Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass '
            'extra={"agent_id": ...})')
CLOSED = "transport error: convai: stream closed"
SESSION_CLOSED = "RealtimeSession was consumed or closed"


@pytest.fixture
def server(monkeypatch):
    """The loopback server, named as the engine's Conversational AI endpoint by the variable."""
    monkeypatch.delenv("ELEVENLABS_AGENT_ID", raising=False)
    monkeypatch.setenv("NUVRO_TEST_CONVAI_KEY", "xi-convai")

    class Started:
        async def __aenter__(self):
            self.srv = await LoopbackWs().__aenter__()
            monkeypatch.setenv("NUVRO_AGENTS_ELEVENLABS_CONVAI_BASE_URL", self.srv.url(PATH))
            return self.srv

        async def __aexit__(self, *exc):
            await self.srv.__aexit__(*exc)

    return Started()


def engine(**kw):
    return tts.tts_elevenlabs("env:NUVRO_TEST_CONVAI_KEY", **kw)


def msg(kind, **members):
    return json.dumps({"type": kind, **members})


def audio(b64):
    return msg("audio", audio_event={"audio_base_64": b64, "event_id": 1})


async def events_until_end(session):
    """Every item of the session's stream: events as (kind, dict), error items as ("error", text)."""
    it = session.events()
    out = []
    while True:
        try:
            e = await it.__anext__()
        except StopAsyncIteration:
            return out
        except RuntimeError as err:
            out.append(("error", err.args[0]))
            if err.args[0] == SESSION_CLOSED:
                return out
            continue
        out.append((e.kind, e.to_dict()))


def summary(items):
    out = []
    for kind, d in items:
        if kind == "audio_out":
            c = d["chunk"]
            out.append(("audio_out", c["seq"], bytes(c["bytes"]), c["is_final"]))
        elif kind in ("inbound_transcript", "outbound_text"):
            out.append((kind, d["text"], d["is_final"]))
        elif kind == "error":
            out.append((kind, d.split(" at line")[0]))
        else:
            out.append((kind,))
    return out


@pytest.mark.asyncio
async def test_audio_goes_up_while_events_come_back(server):
    async with server as srv:
        srv.script(Script([
            Step.await_frames(2),
            Step.text(msg("conversation_initiation_metadata", conversation_id="c1")),
            Step.text(msg("user_transcript", user_transcription_event={"user_transcript": "hello"})),
            Step.text(audio("AAEC")),
            Step.text(msg("ping", ping_event={"event_id": 3})),
            Step.binary(b"\x00\x01"),
            Step.text(audio("not*base64")),
            Step.text(msg("agent_response", agent_response_event={"agent_response": "Hi!"})),
            Step.text(msg("agent_response", agent_response_event={})),
            Step.text(msg("agent_response_correction",
                          agent_response_correction_event={"corrected_response": "Hi."})),
            Step.text("{oops"),
            Step.text(msg("interruption")),
            Step.text(msg("something_new", x=1)),
            Step.text(audio("/w==\n/w==")),
            Step.close(),
        ]))
        session = await engine(agent_id="agent 7&x").open_realtime()

        async def pusher():
            await session.push_audio(b"")  # nothing is sent, and it is no close
            await session.push_audio(b"\x01\x02\x03\x04")
            await session.commit_input()
            await session.interrupt()
            await session.push_audio(b"\xff")

        items, _ = await asyncio.wait_for(asyncio.gather(events_until_end(session), pusher()), GUARD)
        assert summary(items) == [
            ("inbound_transcript", "hello", True),
            ("audio_out", 0, b"\x00\x01\x02", False),
            ("audio_out", 1, b"", False),
            ("outbound_text", "Hi!", True),
            ("outbound_text", "Hi.", True),
            ("error", "transport error: convai parse: key must be a string"),
            ("barge_in",),
            ("audio_out", 2, b"\xff\xff", False),
            ("done",),
        ]
        conn = srv.connections[0]
        assert conn.target == PATH + "?agent_id=agent+7%26x"
        assert [v for k, v in conn.headers if k.lower() == "xi-api-key"] == ["xi-convai"]
        texts = [f.data for f in conn.frames if f.kind == "text"]
        assert texts == [b'{"user_audio_chunk":"AQIDBA=="}', b'{"user_audio_chunk":"/w=="}']
        # The service closed first: the stream has ended without our close, and pushes now fail.
        with pytest.raises(RuntimeError) as err:
            await session.push_audio(b"late")
        assert err.value.args == (CLOSED,)
        await session.close()


@pytest.mark.asyncio
async def test_agent_id_choice(server, monkeypatch):
    async with server as srv:
        srv.script(Script([Step.close()]))
        for bad in ({"agent_id": 42}, {"other": "x"}, "agent", None):
            with pytest.raises(RuntimeError) as err:
                await engine().open_realtime(extra=bad)
            assert err.value.args == (NO_AGENT,)
        assert srv.connections == []
        await engine().open_realtime(extra={"agent_id": "from-extra"})
        await engine(agent_id="configured").open_realtime(extra={"agent_id": "from-extra"})
        await engine(agent_id="").open_realtime(extra={"agent_id": "from-extra"})
        monkeypatch.setenv("ELEVENLABS_AGENT_ID", "from-env")
        await engine().open_realtime()
        assert [c.target for c in srv.connections] == [
            PATH + "?agent_id=from-extra", PATH + "?agent_id=configured", PATH + "?agent_id=", PATH + "?agent_id=from-env"]
        monkeypatch.delenv("NUVRO_TEST_CONVAI_KEY")
        with pytest.raises(RuntimeError) as err:
            await engine(agent_id="a").open_realtime()
        assert err.value.args == ("authentication failed",)
        assert len(srv.connections) == 4


@pytest.mark.asyncio
async def test_text_is_refused_and_close_sends_the_close_frame(server):
    async with server as srv:
        srv.script(Script([Step.await_frames(1)]))
        session = await engine(agent_id="a").open_realtime()
        for text in ("", "hello"):
            with pytest.raises(RuntimeError) as err:
                await session.push_text(text)
            assert err.value.args == ("capability not supported by backend: convai expects audio input; use "
                                      "push_audio (or convai's user_message API)",)
        it = session.events()
        first = asyncio.ensure_future(it.__anext__())
        # The draw's task runs on a thread of its own and finds the session open only once it
        # gets there: on a loaded machine, give it time to reach its wait before the close.
        await asyncio.sleep(0.2)
        await session.push_audio(b"\x00")
        await session.commit_input()
        await session.interrupt()
        await asyncio.gather(session.close(), session.close())
        # The draw that was waiting gets what the session said last.
        assert (await asyncio.wait_for(first, GUARD)).kind == "done"
        for _ in range(200):
            if len(srv.connections[0].frames) >= 2:
                break
            await asyncio.sleep(0.01)
        frames = [(f.kind, f.data if f.kind == "text" else f.close_code) for f in srv.connections[0].frames]
        assert frames == [("text", b'{"user_audio_chunk":"AA=="}'), ("close", 1005)]


@pytest.mark.asyncio
async def test_base64_agrees_with_pythons(server):
    rng = random.Random(59)
    sent = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))) for _ in range(40)]
    back = [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40))) for _ in range(40)]

    def spaced(text):
        # White space anywhere, and padded pieces one after another.
        return "".join(c + (rng.choice(" \t\n\f\r") if rng.random() < 0.2 else "") for c in text)

    steps = [Step.await_frames(len(sent))]
    for i, b in enumerate(back):
        if i % 3 == 0 and len(b) > 1:
            cut = rng.randrange(1, len(b))
            text = base64.b64encode(b[:cut]).decode() + base64.b64encode(b[cut:]).decode()
        else:
            text = base64.b64encode(b).decode()
        steps.append(Step.text(audio(spaced(text))))
    steps.append(Step.close())
    async with server as srv:
        srv.script(Script(steps))
        session = await engine(agent_id="a").open_realtime()

        async def pusher():
            for b in sent:
                await session.push_audio(b)

        async def reader():
            # The service closes first: a plain `async for` stops after Done.
            return [e async for e in session.events()]

        events, _ = await asyncio.wait_for(asyncio.gather(reader(), pusher()), GUARD)
        assert events[-1].kind == "done"
        got = [bytes(e.to_dict()["chunk"]["bytes"]) for e in events if e.kind == "audio_out"]
        assert got == back
        texts = [json.loads(f.data)["user_audio_chunk"] for f in srv.connections[0].frames if f.kind == "text"]
        assert texts == [base64.b64encode(b).decode() for b in sent]


@pytest.mark.asyncio
async def test_a_dropped_event_stream_keeps_the_session_going(server):
    async with server as srv:
        # More events than the queue holds, none of them read.
        srv.script(Script([Step.text(audio("AA==")) for _ in range(150)] + [Step.await_frames(1), Step.close()]))
        session = await engine(agent_id="a").open_realtime()
        it = session.events()
        assert (await asyncio.wait_for(it.__anext__(), GUARD)).kind == "audio_out"
        del it  # the iterator took the stream on its first draw; now nobody reads it
        gc.collect()

        async def until_closed():
            await session.push_audio(b"\x01")
            while True:
                try:
                    await session.push_audio(b"\x02")
                except RuntimeError as err:
                    return err.args
                await asyncio.sleep(0.01)

        assert await asyncio.wait_for(until_closed(), GUARD) == (CLOSED,)
        assert srv.connections[0].frames[0].data == b'{"user_audio_chunk":"AQ=="}'


@pytest.mark.asyncio
async def test_a_conversation_over_a_session(server, empty_registry):
    class Agent:
        def __init__(self):
            self.turns = []

        def respond(self, turn):
            self.turns.append(turn)
            return "re: " + turn

    agent = Agent()
    guest.register_conversation_agent_factory("convai-test", agent)
    async with server as srv:
        srv.script(Script([
            Step.await_frames(1),
            Step.text(msg("user_transcript", user_transcription_event={"user_transcript": "hello"})),
            Step.text(audio("AAEC")),
            Step.text(msg("agent_response", agent_response_event={"agent_response": "Hi"})),
            Step.close(),
        ]))
        conv = await voice.Conversation.open_unified_realtime(
            engine(agent_id="a"), voice.conversation_agent_from_factory("convai-test"))
        it = conv.events()
        await conv.feed(b"\x00\x01")

        async def read():
            out = []
            while True:
                e = await it.__anext__()
                out.append(e)
                if e.kind == "done":
                    return out

        events = await asyncio.wait_for(read(), GUARD)
        await conv.close()
        assert [e.kind for e in events] == ["user_spoke", "assistant_audio", "assistant_text", "done"]
        assert (events[0].text, events[0].is_final) == ("hello", True)
        assert (events[1].audio.bytes(), events[1].audio.seq) == (b"\x00\x01\x02", 0)
        assert events[2].text == "Hi"
        # The final transcript reached the agent.
        assert agent.turns == ["hello"]
        assert srv.connections[0].frames[0].data == b'{"user_audio_chunk":"AAE="}'


@pytest.mark.asyncio
@pytest.mark.parametrize("frame, error", [
    (b"\xc1\x01a", "The WebSocket frame contained illegal reserved bits"),
    (b"\x81\x81\x01\x02\x03\x04\x60", "The WebSocket frame was masked"),
    (b"\x81\x02\xc3\x28", "The WebSocket frame payload was not valid utf8"),
    (b"\x88\x02\x03\xe7", "The WebSocket close frame reason code was invalid"),
])
async def test_a_protocol_violation_ends_the_session_at_once(server, frame, error):
    async with server as srv:
        # The service breaks the protocol and then holds the connection open.
        srv.script(Script([Step.await_frames(1), Step.raw(frame), Step.stall()]))
        session = await engine(agent_id="a1").open_realtime()
        await session.push_audio(b"\x01\x02")
        items = await asyncio.wait_for(events_until_end(session), GUARD)
        assert summary(items) == [("error", "transport error: convai recv: " + error), ("done",)]
        with pytest.raises(RuntimeError) as err:
            await session.push_audio(b"late")
        assert err.value.args == (CLOSED,)
        await session.close()

"""The Gemini Live and OpenAI Realtime engines against the loopback WebSocket server
(tests/support/loopback_ws.py): the constructors, one session each, and a unified-realtime
conversation over OpenAI Realtime."""

import asyncio
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_ws import LoopbackWs, Script, Step  # noqa: E402

from nuvro_agents._native import tts  # noqa: E402

GEMINI_PATH = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"
GUARD = 10


async def drain(it):
    out = []
    while True:
        try:
            event = await it.__anext__()
        except StopAsyncIteration:
            return out
        except RuntimeError as e:
            out.append(("error", e.args[0]))
            continue
        out.append((event.kind, event.to_dict()))


@pytest.mark.parametrize("build, kind", [(tts.tts_gemini_live, "gemini_live"),
                                         (tts.tts_openai_realtime, "openai_realtime")])
def test_constructors_build_realtime_only_engines(build, kind):
    engine = build("env:NUVRO_TEST_NO_SUCH_KEY", model=None, voice="v", instructions=None)
    assert (engine.backend_kind(), engine.transport_kind()) == (kind, "websocket")
    caps = engine.capabilities()
    assert caps.realtime_bidirectional and not caps.plain_tts
    label = kind.replace("_", " ")

    async def refusals():
        for _ in range(2):
            for call, surface in ((engine.synthesize, "batch"), (engine.synthesize_stream, "streaming-batch")):
                with pytest.raises(RuntimeError) as err:
                    await call(tts.tts_request("x", tts.voice_library("v")))
                assert err.value.args == (f"capability not supported by backend: {label}: use open_realtime() "
                                          f"\u2014 this backend has no {surface} surface",)
        with pytest.raises(RuntimeError) as err:
            await engine.open_realtime()
        assert err.value.args == ("authentication failed",)
    asyncio.run(refusals())
    with pytest.raises(TypeError, match="argument 'model': "):
        build("k", model=1)


@pytest.mark.asyncio
async def test_gemini_live_session(monkeypatch):
    content = {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"mimeType": "audio/pcm", "data": "QUJD"},
                                                          "text": "hey"}]},
                                 "inputTranscription": {"text": "hello"}, "interrupted": True}}
    async with LoopbackWs() as srv:
        srv.script(Script([Step.await_frames(3), Step.text(json.dumps(content)), Step.text("{bad"),
                           Step.close()]))
        monkeypatch.setenv("NUVRO_AGENTS_GEMINI_LIVE_BASE_URL", srv.url(GEMINI_PATH))
        engine = tts.tts_gemini_live("k&1", model="models/m", voice="Charon", instructions="calm")
        session = await engine.open_realtime(voice_id="Kore", temperature=0.5)
        await session.push_audio(b"\x01\x02")
        await session.push_text("hi")
        await session.commit_input()
        events = await asyncio.wait_for(drain(session.events()), GUARD)
        await session.close()
    assert [k for k, _ in events] == ["audio_out", "outbound_text", "inbound_transcript", "barge_in", "done"]
    assert (events[0][1]["chunk"]["bytes"], events[0][1]["chunk"]["seq"]) == ([65, 66, 67], 0)
    assert events[2][1]["text"] == "hello" and events[2][1]["is_final"] is True
    (conn,) = srv.connections
    assert conn.target == GEMINI_PATH + "?key=k%261"
    assert [json.loads(f.data) for f in conn.frames[:3]] == [
        {"setup": {"model": "models/m", "generation_config": {
            "response_modalities": ["AUDIO"],
            "speech_config": {"voice_config": {"prebuilt_voice_config": {"voice_name": "Kore"}}}},
            "system_instruction": {"parts": [{"text": "calm"}]}}},
        {"realtime_input": {"media_chunks": [{"data": "AQI=", "mime_type": "audio/pcm;rate=16000"}]}},
        {"client_content": {"turn_complete": True, "turns": [{"parts": [{"text": "hi"}], "role": "user"}]}},
    ]


@pytest.mark.asyncio
async def test_openai_realtime_session(monkeypatch):
    frames = [{"type": "input_audio_buffer.speech_started"},
              {"type": "response.audio.delta", "delta": "QUJD"},
              {"type": "error", "error": {"message": "too fast"}},
              {"type": "response.audio_transcript.delta", "delta": "ok"},
              {"type": "response.done"}]
    async with LoopbackWs() as srv:
        srv.script(Script([Step.await_frames(4)] + [Step.text(json.dumps(f)) for f in frames] + [Step.close()]))
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_REALTIME_BASE_URL", srv.url("/v1/realtime"))
        monkeypatch.setenv("NUVRO_TEST_OPENAI_RT_KEY", "sk-rt")
        engine = tts.tts_openai_realtime("env:NUVRO_TEST_OPENAI_RT_KEY", voice="sage")
        session = await engine.open_realtime()
        await session.push_audio(b"\x00")
        await session.commit_input()
        events = await asyncio.wait_for(drain(session.events()), GUARD)
        await session.close()
    assert events == [
        ("user_speech_started", {"kind": "user_speech_started"}),
        ("audio_out", {"kind": "audio_out", "chunk": {"bytes": [65, 66, 67], "is_final": False, "seq": 0, "words": []}}),
        ("error", "backend rejected request (0): openai realtime: too fast"),
        ("outbound_text", {"kind": "outbound_text", "text": "ok", "is_final": False}),
        ("done", {"kind": "done"}),
    ]
    (conn,) = srv.connections
    assert conn.target == "/v1/realtime?model=gpt-4o-realtime-preview"
    headers = [(k.lower(), v) for k, v in conn.headers if k.lower() in ("authorization", "openai-beta")]
    assert headers == [("authorization", "Bearer sk-rt"), ("openai-beta", "realtime=v1")]
    assert [f.data.decode() for f in conn.frames[:4]] == [
        '{"session":{"instructions":"","modalities":["audio","text"],"voice":"sage"},"type":"session.update"}',
        '{"audio":"AA==","type":"input_audio_buffer.append"}',
        '{"type":"input_audio_buffer.commit"}',
        '{"type":"response.create"}',
    ]


@pytest.mark.asyncio
async def test_a_conversation_over_openai_realtime(monkeypatch, empty_registry):
    from nuvro_agents._native import guest, voice

    class Agent:
        def __init__(self):
            self.turns = []

        def respond(self, turn):
            self.turns.append(turn)
            return "re: " + turn

    agent = Agent()
    guest.register_conversation_agent_factory("openai-rt-test", agent)
    frames = [{"type": "input_audio_buffer.speech_started"},
              {"type": "conversation.item.input_audio_transcription.completed", "transcript": "hello"},
              {"type": "response.audio.delta", "delta": "AAEC"},
              {"type": "response.audio_transcript.delta", "delta": "Hi"},
              {"type": "response.cancelled"}]
    async with LoopbackWs() as srv:
        srv.script(Script([Step.await_frames(2)] + [Step.text(json.dumps(f)) for f in frames] + [Step.close()]))
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_REALTIME_BASE_URL", srv.url("/v1/realtime"))
        conv = await voice.Conversation.open_unified_realtime(
            tts.tts_openai_realtime("k"), voice.conversation_agent_from_factory("openai-rt-test"))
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
    assert [e.kind for e in events] == ["user_spoke", "assistant_audio", "assistant_text", "interrupted", "done"]
    assert (events[0].text, events[0].is_final) == ("hello", True)
    assert (events[1].audio.bytes(), events[1].audio.seq) == (b"\x00\x01\x02", 0)
    assert (events[2].text, events[2].is_final) == ("Hi", False)
    assert agent.turns == ["hello"]
    assert srv.connections[0].frames[1].data == b'{"audio":"AAE=","type":"input_audio_buffer.append"}'

"""The ElevenLabs REST engine against the aiohttp loopback server (tests/support)."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_http import LoopbackHttp, Reply  # noqa: E402

from nuvro_agents._native import tts  # noqa: E402

SPEECH = "/v1/text-to-speech/voice1"
SFX = "/v1/sound-generation"


@pytest.fixture
def server(monkeypatch):
    """The loopback server, named as the engine's base by the variable."""

    class Started:
        async def __aenter__(self):
            self.srv = await LoopbackHttp().__aenter__()
            monkeypatch.setenv("NUVRO_AGENTS_ELEVENLABS_BASE_URL", self.srv.url("/v1/"))
            return self.srv

        async def __aexit__(self, *exc):
            await self.srv.__aexit__(*exc)

    return Started()


def speech(text="hi", voice="voice1", **options):
    return tts.tts_request(text, tts.voice_library(voice), **options)


@pytest.mark.asyncio
async def test_speech_posts_the_request_and_returns_the_file(server, monkeypatch):
    async with server as srv:
        monkeypatch.setenv("NUVRO_TEST_ELEVENLABS_KEY", "xi-py")
        srv.route(SPEECH, Reply(body=b"ID3\x00audio"))
        engine = tts.tts_elevenlabs("env:NUVRO_TEST_ELEVENLABS_KEY", model="eleven_multilingual_v2", voice="other",
                                    output_format="pcm_16000", agent_id="agent-1")
        assert (engine.backend_kind(), engine.transport_kind()) == ("elevenlabs", "hybrid")
        out = await engine.synthesize(speech("héllo", pitch=1.5, volume=0.1))
        assert out.container_bytes() == b"ID3\x00audio"
        assert out.samples() == []
        d = out.to_dict()
        assert (d["model_id"], d["voice_id_used"], d["characters_processed"]) == ("eleven_multilingual_v2", "voice1", 5)
        assert d["format"]["kind"] == "pcm" and d["format"]["sample_rate"] == 16000
        assert (d["cost_usd"], d["duration_secs"], d["backend"]) == (None, 0.0, "elevenlabs")
        (req,) = srv.requests
        assert (req.method, req.target) == ("POST", SPEECH + "?output_format=pcm_16000")
        assert req.headers["xi-api-key"] == "xi-py"
        assert req.headers["content-type"] == "application/json"
        assert req.body == ('{"text":"héllo","model_id":"eleven_multilingual_v2",'
                            '"voice_settings":{"stability":0.5,"similarity_boost":0.75}}').encode()
        # The key is read at every call; a named model wins over the configured one.
        monkeypatch.setenv("NUVRO_TEST_ELEVENLABS_KEY", "xi-new")
        await engine.synthesize(speech(model="m2", style="any"))
        assert srv.requests[-1].headers["xi-api-key"] == "xi-new"
        assert json.loads(srv.requests[-1].body) == {
            "text": "hi", "model_id": "m2", "voice_settings": {"stability": 0.5, "similarity_boost": 0.75, "style": 0.5}}


@pytest.mark.asyncio
async def test_defaults_of_the_constructor(server):
    async with server as srv:
        srv.route(SPEECH, Reply(body=b"x"))
        out = await tts.tts_elevenlabs("k").synthesize(speech())
        assert out.to_dict()["format"] == {"kind": "mp3"}
        assert srv.requests[0].target == SPEECH + "?output_format=mp3_44100_128"
        assert srv.requests[0].body == b'{"text":"hi","model_id":"eleven_turbo_v2_5"}'


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "request_args, body, duration",
    [
        ((("boom",), {}), {"text": "boom"}, 0.0),
        ((("boom",), {"duration_secs": 1.5, "extra": {"prompt_influence": 0.3}}),
         {"text": "boom", "duration_seconds": 1.5, "prompt_influence": 0.3}, 1.5),
        ((("boom",), {"extra": {"prompt_influence": "0.3"}}), {"text": "boom"}, 0.0),
    ],
)
async def test_sound_effect_returns_the_file(server, request_args, body, duration):
    async with server as srv:
        srv.route(SFX, Reply(body=b"sfx"))
        args, kwargs = request_args
        out = await tts.tts_elevenlabs("k").synthesize(tts.sfx_request(*args, **kwargs))
        assert out.container_bytes() == b"sfx"
        d = out.to_dict()
        assert (d["model_id"], d["voice_id_used"], d["format"]) == ("eleven_sound_effects", None, {"kind": "mp3"})
        assert d["duration_secs"] == duration and d["characters_processed"] == 4
        (req,) = srv.requests
        assert req.target == SFX and req.headers["xi-api-key"] == "k"
        assert json.loads(req.body) == body


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "replies, attempts, error",
    [
        ([Reply(status=503), Reply(status=503), Reply(body=b"ok")], 3, None),
        ([Reply(status=400, body=b"bad voice")], 1, "backend rejected request (400): bad voice"),
        ([Reply(status=401, body=b"who")], 1, "authentication failed"),
        ([Reply(status=429, headers={"Retry-After": "3600"})], 1, "rate limited; retry after 3600000 ms"),
    ],
)
async def test_speech_retries_transient_answers(server, replies, attempts, error):
    async with server as srv:
        srv.route(SPEECH, *replies)
        engine = tts.tts_elevenlabs("k")
        if error is None:
            assert (await engine.synthesize(speech())).container_bytes() == b"ok"
        else:
            with pytest.raises(RuntimeError) as info:
                await engine.synthesize(speech())
            assert str(info.value) == error
        assert len(srv.requests) == attempts


@pytest.mark.asyncio
async def test_sound_effect_is_not_retried(server):
    async with server as srv:
        srv.route(SFX, Reply(status=500, body=b"down"), Reply(body=b"ok"))
        with pytest.raises(RuntimeError, match=r"^backend rejected request \(500\): down$"):
            await tts.tts_elevenlabs("k").synthesize(tts.sfx_request("boom"))
        assert len(srv.requests) == 1


@pytest.mark.asyncio
async def test_refusals_and_missing_key_come_before_the_network(server, monkeypatch):
    async with server as srv:
        monkeypatch.delenv("NUVRO_TEST_UNSET_ELEVENLABS_KEY", raising=False)
        engine = tts.tts_elevenlabs("env:NUVRO_TEST_UNSET_ELEVENLABS_KEY")
        dialogue = tts.dialogue_request([("a", "hi")], [("a", tts.voice_library("v"))])
        described = tts.tts_request("x", tts.voice_described("deep"))
        cases = [
            (engine.synthesize, dialogue, "dialogue_multispeaker"),
            (engine.synthesize_stream, dialogue, "dialogue_multispeaker"),
            (engine.synthesize_stream, tts.sfx_request("boom"), "sfx streaming"),
            (engine.synthesize, described, r"voicegen_from_text \(use the /v1/voices/create endpoint instead\)"),
            (engine.synthesize_stream, described, r"voicegen_from_text \(use the /v1/voices/create endpoint instead\)"),
        ]
        for call, request, text in cases:
            with pytest.raises(RuntimeError, match=f"^capability not supported by backend: {text}$"):
                await call(request)
        for call, request in [(engine.synthesize, speech()), (engine.synthesize, tts.sfx_request("b")),
                              (engine.synthesize_stream, speech())]:
            with pytest.raises(RuntimeError, match="^authentication failed$"):
                await call(request)
        assert srv.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "voice, segment",
    [
        ("21m00Tcm4TlvDq8ikWAM", "21m00Tcm4TlvDq8ikWAM"),
        ("../../v1/voices/add", "%2E%2E%2F%2E%2E%2Fv1%2Fvoices%2Fadd"),
        ("x?y#", "x%3Fy%23"),
        ("a.b", "a%2Eb"),
    ],
)
async def test_voice_id_stays_one_path_segment(server, voice, segment):
    async with server as srv:
        engine = tts.tts_elevenlabs("k")
        # The server routes by the decoded path, so only the recorded target matters here.
        for call in (engine.synthesize, engine.synthesize_stream):
            try:
                await call(speech(voice=voice))
            except RuntimeError as e:
                assert str(e) == "backend rejected request (404): no route"
        targets = [r.target for r in srv.requests]
        base = "/v1/text-to-speech/" + segment
        assert targets == [base + "?output_format=mp3_44100_128", base + "/stream?output_format=mp3_44100_128"]


@pytest.mark.asyncio
async def test_stream_yields_the_pieces_as_chunks(server):
    async with server as srv:
        srv.route(SPEECH + "/stream", Reply(chunks=[b"A", b"B", b"C"]), Reply(body=b""))
        engine = tts.tts_elevenlabs("k", output_format="ulaw_8000")
        stream = await engine.synthesize_stream(speech())
        assert [(c.bytes(), c.seq, c.is_final) async for c in stream.events()] == [
            (b"A", 0, False), (b"B", 1, False), (b"C", 2, True)]
        assert srv.requests[0].target == SPEECH + "/stream?output_format=ulaw_8000"
        stream = await engine.synthesize_stream(speech())
        assert [(c.bytes(), c.seq, c.is_final) async for c in stream.events()] == [(b"", 0, True)]
        srv.route(SPEECH + "/stream", Reply(status=429, headers={"Retry-After": "9"}))
        with pytest.raises(RuntimeError, match="^rate limited; retry after 1000 ms$"):
            await engine.synthesize_stream(speech())
        assert len(srv.requests) == 3


def test_constructor_arguments_are_checked(monkeypatch):
    for name in ["model", "voice", "output_format", "agent_id"]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            tts.tts_elevenlabs("k", **{name: 3})
    with pytest.raises(TypeError):
        tts.tts_elevenlabs(b"k")
    # A key source that cannot be read is only found out by a request.
    tts.tts_elevenlabs("env:NUVRO_TEST_UNSET_ELEVENLABS_KEY", model=None, voice=None)
    monkeypatch.setenv("NUVRO_AGENTS_ELEVENLABS_BASE_URL", "http://example.com/v1/")
    with pytest.raises(RuntimeError, match="^transport error: NUVRO_AGENTS_ELEVENLABS_BASE_URL: plain http is allowed "
                                           "only to a loopback host$"):
        tts.tts_elevenlabs("k")

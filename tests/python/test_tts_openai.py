"""The OpenAI speech engine against the aiohttp loopback server (tests/support)."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_http import LoopbackHttp, Reply  # noqa: E402

from nuvro_agents._native import tts  # noqa: E402

SPEECH = "/v1/audio/speech"


@pytest.mark.asyncio
async def test_synthesize_posts_the_request_and_returns_the_file(monkeypatch):
    async with LoopbackHttp() as srv:
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        monkeypatch.setenv("NUVRO_TEST_OPENAI_KEY", "sk-py")
        srv.route(SPEECH, Reply(body=b"ID3\x00audio"))
        engine = tts.tts_openai("env:NUVRO_TEST_OPENAI_KEY", model="tts-1-hd", voice="echo", response_format="opus")
        assert (engine.backend_kind(), engine.transport_kind()) == ("openai", "rest")
        out = await engine.synthesize(tts.tts_request("héllo", tts.voice_library("nova"), rate=1.25, style="warm"))
        assert out.container_bytes() == b"ID3\x00audio"
        d = out.to_dict()
        assert (d["model_id"], d["voice_id_used"], d["characters_processed"]) == ("tts-1-hd", "nova", 5)
        assert d["format"] == {"kind": "opus"}
        assert d["cost_usd"] is None and d["duration_secs"] == 0.0
        (req,) = srv.requests
        assert (req.method, req.target) == ("POST", SPEECH)
        assert req.headers["authorization"] == "Bearer sk-py"
        assert req.headers["content-type"] == "application/json"
        assert "openai-organization" not in req.headers
        assert req.body == ('{"model":"tts-1-hd","input":"héllo","voice":"nova","response_format":"opus",'
                            '"speed":1.25,"instructions":"warm"}').encode()
        # The key is read at every call.
        monkeypatch.setenv("NUVRO_TEST_OPENAI_KEY", "sk-new")
        await engine.synthesize(tts.tts_request("x", tts.voice_library("alloy")))
        assert srv.requests[-1].headers["authorization"] == "Bearer sk-new"
        assert json.loads(srv.requests[-1].body)["response_format"] == "opus"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "replies, attempts, error",
    [
        ([Reply(status=503), Reply(status=503), Reply(body=b"ok")], 3, None),
        ([Reply(status=400, body=b"bad input")], 1, "backend rejected request (400): bad input"),
        ([Reply(status=401, body=b"who")], 1, "authentication failed"),
        ([Reply(status=429, headers={"Retry-After": "3600"})], 1, "rate limited; retry after 3600000 ms"),
    ],
)
async def test_synthesize_retries_transient_answers(monkeypatch, replies, attempts, error):
    async with LoopbackHttp() as srv:
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        srv.route(SPEECH, *replies)
        engine = tts.tts_openai("sk")
        request = tts.tts_request("hi", tts.voice_library("nova"))
        if error is None:
            assert (await engine.synthesize(request)).container_bytes() == b"ok"
        else:
            with pytest.raises(RuntimeError) as info:
                await engine.synthesize(request)
            assert str(info.value) == error
        assert len(srv.requests) == attempts


@pytest.mark.asyncio
async def test_refusals_and_missing_key_come_before_the_network(monkeypatch):
    async with LoopbackHttp() as srv:
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        monkeypatch.delenv("NUVRO_TEST_UNSET_OPENAI_KEY", raising=False)
        engine = tts.tts_openai("env:NUVRO_TEST_UNSET_OPENAI_KEY")
        cases = [
            (tts.sfx_request("boom"), "sound_effects"),
            (tts.dialogue_request([("a", "hi")], [("a", tts.voice_library("nova"))]), "dialogue_multispeaker"),
            (tts.tts_request("x", tts.voice_described("deep")), "voicegen_from_text"),
        ]
        for request, text in cases:
            with pytest.raises(RuntimeError, match=f"^capability not supported by backend: {text}$"):
                await engine.synthesize(request)
        with pytest.raises(RuntimeError, match="^authentication failed$"):
            await engine.synthesize(tts.tts_request("x", tts.voice_library("nova")))
        assert srv.requests == []


@pytest.mark.parametrize(
    "base, message",
    [
        ("http://example.com/v1/", "transport error: NUVRO_AGENTS_OPENAI_BASE_URL: plain http is allowed only to a "
                                   "loopback host"),
        ("ftp://127.0.0.1/v1/", "transport error: NUVRO_AGENTS_OPENAI_BASE_URL: URL scheme not supported"),
    ],
)
def test_refused_base_url_fails_the_constructor(monkeypatch, base, message):
    monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", base)
    with pytest.raises(RuntimeError) as info:
        tts.tts_openai("sk")
    assert str(info.value) == message


def test_constructor_arguments_are_checked():
    with pytest.raises(TypeError, match="argument 'model'"):
        tts.tts_openai("sk", model=3)
    with pytest.raises(TypeError):
        tts.tts_openai(b"sk")


@pytest.mark.asyncio
async def test_untrusted_tls_server_fails_as_post(monkeypatch):
    from nuvro_agents._native import stt

    async with LoopbackHttp(tls="good", certs=stt._test_certs()) as srv:
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        srv.route(SPEECH, Reply(body=b"x"))
        engine = tts.tts_openai("sk")
        with pytest.raises(RuntimeError) as info:
            await engine.synthesize(tts.tts_request("hi", tts.voice_library("nova")))
        assert str(info.value).startswith("transport error: openai POST: "), str(info.value)
        assert srv.requests == []


@pytest.mark.asyncio
async def test_synthesize_stream_yields_the_pieces_as_chunks(monkeypatch):
    async with LoopbackHttp() as srv:
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        srv.route(SPEECH, Reply(chunks=[b"A", b"B", b"C"]))
        stream = await tts.tts_openai("sk").synthesize_stream(tts.tts_request("hi", tts.voice_library("nova")))
        assert [(c.bytes(), c.seq, c.is_final) async for c in stream.events()] == [
            (b"A", 0, False), (b"B", 1, False), (b"C", 2, True)]
        assert len(srv.requests) == 1

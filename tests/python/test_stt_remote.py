"""The batch speech engines end to end against the aiohttp loopback server, reached through their
NUVRO_AGENTS_*_BASE_URL settings."""

import asyncio
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from loopback_http import LoopbackHttp, Reply  # noqa: E402

from nuvro_agents._native import stt  # noqa: E402

LISTEN = {
    "metadata": {"duration": 2.5, "model_info": {"k": [1, {"x": None}]}},
    "results": {
        "channels": [{"alternatives": [{"transcript": "hello there", "confidence": 0.9}],
                      "detected_language": "en"}],
        "utterances": [{"start": 1.2345, "end": 2.09, "transcript": "hello there", "speaker": 1,
                        "words": [{"word": "hello", "punctuated_word": "Hello,", "start": 1.2345, "end": 1.5},
                                  {"word": "there", "start": 1.5, "end": 2.09, "confidence": 0.5}]}],
    },
}


@pytest.mark.asyncio
async def test_deepgram_posts_the_audio_and_reads_the_answer(monkeypatch):
    async with LoopbackHttp() as srv:
        srv.route("/v1/listen", Reply(body=json.dumps(LISTEN).encode()))
        monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_BASE_URL", srv.url("/v1/"))
        engine = stt.stt_deepgram("dg-key", language="de")
        t = await engine.transcribe(stt.audio_bytes(b"\x00\x01RIFF", "flac"), diarize=True)
        (req,) = srv.requests
        assert req.method == "POST"
        assert req.target == ("/v1/listen?model=nova-3&language=de&diarize=true&punctuate=true"
                              "&smart_format=true&utterances=true")
        assert req.headers["authorization"] == "Token dg-key"
        assert req.headers["content-type"] == "audio/flac"
        assert req.body == b"\x00\x01RIFF"
        assert (t.text, t.language, t.backend, t.model_id, t.cost_usd) == (
            "hello there", "en", "deepgram", "nova-3", None)
        assert t.duration_secs == pytest.approx(2.5)
        (seg,) = t.segments
        assert (seg["start_ms"], seg["end_ms"]) == (1234, 2090)
        assert [w["text"] for w in seg["words"]] == ["Hello,", "there"]
        assert seg["speaker"]["id"] == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("reply, text", [
    (Reply(status=401, body=b"no"), "authentication failed"),
    (Reply(status=400, body=b"bad model"), "backend rejected request (400): bad model"),
    (Reply(status=302, headers={"Location": "http://127.0.0.1:1/"}), "backend rejected request (302): "),
    (Reply(body=b'{"results": {"channels": [{"alternatives": [{"transcript": "a", "words": '
                 b'[{"word": "w", "start": 1.5, "end": 2, "speaker": 256}]}]}]}}'),
     "transport error: deepgram parse: invalid value: integer `256`, expected u8 at line 1 column "),
])
async def test_deepgram_failures(monkeypatch, reply, text):
    async with LoopbackHttp() as srv:
        srv.route("/v1/listen", reply)
        monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_BASE_URL", srv.url("/v1/"))
        engine = stt.stt_deepgram("k")
        with pytest.raises(RuntimeError, match="^" + text.replace("(", r"\(").replace(")", r"\)")):
            await engine.transcribe(stt.audio_bytes(b"x", "wav"))


@pytest.mark.asyncio
async def test_deepgram_pcm_is_refused_before_any_request(monkeypatch):
    async with LoopbackHttp() as srv:
        monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_BASE_URL", srv.url("/v1/"))
        with pytest.raises(RuntimeError, match="PCM input requires WAV-encoding via stt-audio::wav before deepgram"):
            await stt.stt_deepgram("k").transcribe(stt.audio_pcm([0.0], 16000, 1))
        assert srv.requests == []


@pytest.mark.parametrize("url, text", [
    ("http://example.com/v1/", "plain http is allowed only to a loopback host"),
    # A host that only begins with a loopback address is not that address.
    ("http://127.0.0.1.example.invalid/v1/", "NUVRO_AGENTS_DEEPGRAM_BASE_URL: invalid host"),
    ("https://10.1.2.3.api.example.invalid/v1/", "NUVRO_AGENTS_DEEPGRAM_BASE_URL: invalid host"),
])
def test_deepgram_bad_endpoint_setting_raises(monkeypatch, url, text):
    monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_BASE_URL", url)
    with pytest.raises(RuntimeError, match=text):
        stt.stt_deepgram("k")


@pytest.mark.asyncio
@pytest.mark.parametrize("diarize, text", [
    (True, "capability not supported by backend: diarization"),
    (False, "model load failed: nuvro-agents-stt-runtime-whisper built without the `whisper-cpp` feature"),
])
async def test_whisper_identity_and_fixed_errors(diarize, text):
    engine = stt.stt_whisper("/nonexistent/model.bin", n_threads=2, beam_size=3)
    assert (engine.backend_kind(), engine.transport_kind()) == ("whisper_local", "local_model")
    caps = engine.capabilities().to_dict()
    assert caps["cost_per_audio_min_usd"] == 0.0 and caps["streaming_push"] is False
    with pytest.raises(RuntimeError, match="^" + text):
        await engine.transcribe(stt.audio_file("/nonexistent/a.wav"), diarize=diarize)
    with pytest.raises(RuntimeError, match="streaming_push"):
        await engine.open_stream()


@pytest.mark.asyncio
async def test_assemblyai_uploads_creates_and_polls(monkeypatch):
    async with LoopbackHttp() as srv:
        srv.route("/v2/upload", Reply(body=b'{"upload_url": "https://cdn/u 1"}'))
        srv.route("/v2/transcript", Reply(body=b'{"id": "x?y#z/w", "status": "queued"}'))
        # Routes match the decoded path; the recorded target shows what went on the wire.
        srv.route("/v2/transcript/x?y#z/w",
                  Reply(body=b'{"id": "t", "status": "processing"}'),
                  Reply(body=json.dumps({
                      "id": "t", "status": "completed", "text": "hi you", "language_code": "en",
                      "speech_model": "best", "audio_duration": 3,
                      "utterances": [{"text": "hi you", "start": 10, "end": 900, "speaker": "b",
                                      "words": [{"text": "hi", "start": 10, "end": 400, "speaker": "B"}]}],
                      "words": [{"text": "ignored", "start": 0, "end": 1}]}).encode()))
        monkeypatch.setenv("NUVRO_AGENTS_ASSEMBLYAI_BASE_URL", srv.url("/v2/"))
        engine = stt.stt_assemblyai("aai-key", speaker_labels=True)
        t = await engine.transcribe(stt.audio_bytes(b"\xffaudio", "mp3"), language="")
        up, create, poll1, poll2 = srv.requests
        assert (up.method, up.target, up.body) == ("POST", "/v2/upload", b"\xffaudio")
        assert up.headers["authorization"] == "aai-key"
        assert up.headers["content-type"] == "application/octet-stream"
        assert create.body == (b'{"audio_url":"https://cdn/u 1","speech_model":"universal","language_code":"",'
                               b'"speaker_labels":true,"punctuate":true,"format_text":true}')
        assert create.headers["content-type"] == "application/json"
        assert poll1.method == "GET" and poll1.target == poll2.target == "/v2/transcript/x%3Fy%23z%2Fw"
        assert (t.text, t.language, t.model_id, t.backend, t.cost_usd, t.duration_secs) == (
            "hi you", "en", "best", "assemblyai", None, 3.0)
        (seg,) = t.segments
        assert seg["speaker"] == {"id": 1, "label": "b"}
        assert [w["text"] for w in seg["words"]] == ["hi"]


@pytest.mark.asyncio
async def test_segments_are_the_dicts_of_the_transcript_json_form(monkeypatch):
    utterances = [
        {"text": "grüß dich", "start": 0, "end": 4294967295, "confidence": 0.1, "speaker": "ß",
         "words": [{"text": "grüß", "start": 0, "end": 7, "confidence": 1},
                   {"text": "dich", "start": 7, "end": 9}]},
        {"text": "", "start": 5, "end": 6, "words": []},
    ]
    async with LoopbackHttp() as srv:
        srv.route("/v2/upload", Reply(body=b'{"upload_url": "u"}'))
        srv.route("/v2/transcript", Reply(body=b'{"id": "j", "status": "queued"}'))
        srv.route("/v2/transcript/j", Reply(body=json.dumps({
            "id": "j", "status": "completed", "text": "t", "utterances": utterances}).encode()))
        monkeypatch.setenv("NUVRO_AGENTS_ASSEMBLYAI_BASE_URL", srv.url("/v2/"))
        t = await stt.stt_assemblyai("k").transcribe(stt.audio_bytes(b"a", "wav"))
    segments = t.segments
    assert segments == t.to_dict()["segments"]
    first, second = segments
    assert list(first) == sorted(first) and list(first["words"][0]) == sorted(first["words"][0])
    assert first["speaker"] == {"id": 158, "label": "ß"} and list(first["speaker"]) == ["id", "label"]
    assert (first["end_ms"], first["confidence"], first["text"]) == (4294967295, 0.10000000149011612, "grüß dich")
    assert first["words"][0]["confidence"] == 1.0 and type(first["words"][0]["confidence"]) is float
    assert first["words"][1]["confidence"] is None and type(first["words"][1]["end_ms"]) is int
    assert (second["speaker"], second["confidence"], second["words"]) == (None, None, [])
    assert t.segments is not segments and t.segments[0]["words"] is not first["words"]


@pytest.mark.asyncio
async def test_assemblyai_401_is_an_authentication_failure(monkeypatch):
    async with LoopbackHttp() as srv:
        srv.route("/v2/upload", Reply(status=401, body=b"bad key"))
        monkeypatch.setenv("NUVRO_AGENTS_ASSEMBLYAI_BASE_URL", srv.url("/v2/"))
        with pytest.raises(RuntimeError, match="^authentication failed$"):
            await stt.stt_assemblyai("k").transcribe(stt.audio_bytes(b"x", "wav"))
        assert len(srv.requests) == 1


@pytest.mark.asyncio
async def test_openai_sends_a_multipart_form(monkeypatch, tmp_path):
    audio = tmp_path / "Talk.MP3"
    audio.write_bytes(b"ID3\x00mp3")
    async with LoopbackHttp() as srv:
        srv.route("/v1/audio/transcriptions", Reply(status=503), Reply(body=json.dumps({
            "text": "hi", "language": "en", "duration": 2,
            "segments": [{"text": "hi", "start": 0, "end": 2, "avg_logprob": -0.5}],
            "words": [{"word": "hi", "start": 0.5, "end": 1}]}).encode()))
        monkeypatch.setenv("NUVRO_AGENTS_OPENAI_BASE_URL", srv.url("/v1/"))
        engine = stt.stt_openai("sk-1", model="whisper-x", organization="org")
        t = await engine.transcribe(stt.audio_file(str(audio)), initial_prompt="names")
        _, second = srv.requests  # the 503 was retried
        assert second.headers["authorization"] == "Bearer sk-1"
        assert second.headers["openai-organization"] == "org"
        assert second.headers["content-type"].startswith("multipart/form-data; boundary=")
        body = second.body
        assert b'filename="Talk.MP3"' in body and b"Content-Type: audio/mpeg" in body and b"ID3\x00mp3" in body
        assert body.index(b'name="model"') < body.index(b'name="response_format"') < body.index(b'name="prompt"')
        assert b'name="timestamp_granularities[]"' in body and b'name="language"' not in body
        assert (t.text, t.model_id, t.backend, t.language) == ("hi", "whisper-x", "openai", "en")
        (seg,) = t.segments
        assert seg["confidence"] == -0.5 and [w["text"] for w in seg["words"]] == ["hi"]


@pytest.mark.asyncio
async def test_cancelled_transcription_stops_and_the_engine_goes_on(monkeypatch):
    async with LoopbackHttp() as srv:
        srv.route("/v1/listen", Reply(delay=30, body=json.dumps(LISTEN).encode()),
                  Reply(body=json.dumps(LISTEN).encode()))
        monkeypatch.setenv("NUVRO_AGENTS_DEEPGRAM_BASE_URL", srv.url("/v1/"))
        engine = stt.stt_deepgram("dg-key")
        audio = stt.audio_bytes(b"\x00\x01", "wav")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(engine.transcribe(audio), 0.2)
        t = await engine.transcribe(audio)
        assert t.text == "hello there"

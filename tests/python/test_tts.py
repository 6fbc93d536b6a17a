import io
import json
import wave

import pytest

from nuvro_agents._native import stt, tts

CLASSES = ["Capabilities", "VoiceRef", "SynthesisRequest", "AudioOutput", "AudioChunk", "SynthesisStream",
           "AudioChunkIter", "RealtimeEvent", "RealtimeSession", "RealtimeEventIter", "TextToSpeech"]
FUNCTIONS = ["voice_library", "voice_described", "voice_cloned", "tts_request", "sfx_request", "dialogue_request",
             "mock_tts", "tts_openai", "tts_elevenlabs", "tts_openai_realtime", "tts_gemini_live", "tts_piper",
             "tts_kokoro", "tts_moss", "tts_xtts", "speak_tool", "voice_speak_skill", "voice_response_skill"]


def test_submodule_holds_exactly_its_classes_and_functions():
    public = {n for n in dir(tts) if not n.startswith("_")}
    assert public == set(CLASSES) | set(FUNCTIONS)
    for name in FUNCTIONS:
        assert getattr(tts, name).__text_signature__ is not None, name


@pytest.mark.parametrize("name", ["Capabilities", "VoiceRef", "SynthesisRequest", "AudioOutput", "AudioChunk",
                                  "RealtimeEvent", "TextToSpeech"])
def test_record_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(tts, name)()


def test_mock_answers_at_once():
    e = tts.mock_tts()
    assert (e.backend_kind(), e.transport_kind()) == ("mock", "local_model")
    caps = e.capabilities()
    assert repr(caps) == "Capabilities(plain_tts=true, voicegen=true, dialogue=Some(5), sfx=true, realtime=true)"
    assert caps.voice_cloning == {"kind": "zero_shot", "min_sample_secs": 3.0}
    assert caps.voice_cloning is not caps.voice_cloning
    assert (caps.plain_tts, caps.ssml, caps.dialogue_multispeaker, caps.typical_ttfb_ms) == (True, False, 5, 0)
    assert caps.max_chars_per_request is None
    assert caps.cost_per_1k_chars_usd == 0.0
    d = caps.to_dict()
    assert list(d) == sorted(d) and len(d) == 22
    assert [v["id"] for v in d["voice_library"]["voices"]] == ["alpha", "beta"]
    assert d is not caps.to_dict()


def test_synthesize_on_the_mock(arun):
    e = tts.mock_tts()
    req = tts.tts_request("hello world!", tts.voice_library("alpha"))
    out = arun(lambda: e.synthesize(req))
    again = arun(lambda: e.synthesize(request=req))  # the request stays usable
    assert repr(out) == 'AudioOutput(backend=mock, secs=0.15, voice=Some("alpha"))'
    assert (out.sample_rate, out.channels, out.characters_processed, out.backend) == (16000, 1, 12, "mock")
    assert (out.model_id, out.voice_id_used, out.cost_usd) == ("mock-tts-1", "alpha", 0.0)
    assert out.duration_secs == pytest.approx(0.15) and again.duration_secs == out.duration_secs
    samples = out.samples()
    assert len(samples) == 2400 and set(samples) == {0.0} and samples is not out.samples()
    assert out.container_bytes() is None
    assert out.to_dict() == {"backend": "mock", "characters_processed": 12, "cost_usd": 0.0,
                             "duration_secs": 0.15000000596046448,
                             "format": {"channels": 1, "kind": "pcm", "sample": "f32", "sample_rate": 16000},
                             "model_id": "mock-tts-1", "voice_id_used": "alpha"}
    described = arun(lambda: e.synthesize(tts.tts_request("", tts.voice_described("warm"))))
    assert repr(described) == "AudioOutput(backend=mock, secs=0.10, voice=None)"
    dialogue = tts.dialogue_request([("a", "hi"), ("b", "there")], [("a", tts.voice_library("alpha"))])
    assert arun(lambda: e.synthesize(dialogue)).characters_processed == 7
    assert arun(lambda: e.synthesize(tts.sfx_request("boom", duration_secs=2))).characters_processed == 4


def test_engine_errors_raise_on_await(arun):
    e = tts.mock_tts()
    with pytest.raises(RuntimeError, match=r"^backend rejected request \(0\): mock tts: text needs \d+ samples, "
                                           r"above the limit of 1073741824$"):
        arun(lambda: e.synthesize(tts.tts_request("a" * 6_000_000, tts.voice_library("alpha"))))
    with pytest.raises(RuntimeError, match="no running event loop"):
        e.synthesize(tts.tts_request("x", tts.voice_library("alpha")))
    with pytest.raises(TypeError, match="argument 'request': 'str' object cannot be converted to 'SynthesisRequest'"):
        e.synthesize("x")


def test_request_builders_read_arguments_in_order():
    voice = tts.voice_library("")
    assert isinstance(tts.tts_request("t", voice, language="en", model="m", style="s", pitch=1, rate=1.5,
                                      volume=None, extra={}), tts.SynthesisRequest)
    assert isinstance(tts.voice_cloned(stt.audio_pcm([0.0], 16000, 1)), tts.VoiceRef)
    assert isinstance(tts.dialogue_request([], []), tts.SynthesisRequest)
    cases = [
        (lambda: tts.tts_request("t", "voice"), TypeError,
         "argument 'voice': 'str' object cannot be converted to 'VoiceRef'"),
        (lambda: tts.tts_request(1, voice), TypeError, "argument 'text': "),
        (lambda: tts.tts_request("t", voice, pitch="high"), TypeError, "argument 'pitch': "),
        (lambda: tts.voice_cloned("a.wav"), TypeError,
         "argument 'audio': 'str' object cannot be converted to 'AudioInput'"),
        (lambda: tts.dialogue_request("ab", []), TypeError, "argument 'script': Can't extract `str` to `Vec`"),
        (lambda: tts.dialogue_request(3, []), TypeError, "argument 'script': 'int' object cannot be converted to 'Sequence'"),
        (lambda: tts.dialogue_request([["a", "b"]], []), TypeError,
         "argument 'script': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: tts.dialogue_request([("a", "b", "c")], []), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda: tts.dialogue_request([], [("a", "alpha")]), TypeError,
         "argument 'speakers': 'str' object cannot be converted to 'VoiceRef'"),
        (lambda: tts.sfx_request("p", extra={1, 2}), TypeError, "not JSON serializable"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert str(info.value).startswith(text) or text in str(info.value), str(info.value)


def test_local_engines_warn_and_fail_with_their_texts(arun, capfd):
    engines = [
        (lambda: tts.tts_kokoro("/no/model", "/no/voices"), "kokoro", "local_model", "nuvro_agents_tts_runtime_kokoro::runner"),
        (lambda: tts.tts_piper(), "piper", "local_model", "nuvro_agents_tts_runtime_piper::runner"),
        (lambda: tts.tts_moss(), "moss_tts", "hybrid", "nuvro_agents_tts_runtime_moss::runner"),
        (lambda: tts.tts_xtts(), "xtts_v2", "hybrid", "nuvro_agents_tts_runtime_xtts::runner"),
    ]
    for build, backend, transport, target in engines:
        capfd.readouterr()
        e = build()
        err = capfd.readouterr().err
        assert err.count(target) == 1 and "WARN" in err, err
        assert (e.backend_kind(), e.transport_kind()) == (backend, transport)
    kokoro = tts.tts_kokoro("/x", "/y")
    with pytest.raises(RuntimeError, match=r"\(voice=af_bella\)\. Rebuild with --features kokoro-ort"):
        arun(lambda: kokoro.synthesize(tts.tts_request("x", tts.voice_library("af_bella"))))
    with pytest.raises(RuntimeError, match="^capability not supported by backend: sound_effects$"):
        arun(lambda: kokoro.synthesize(tts.sfx_request("boom")))
    moss = tts.tts_moss(model_variant="tssd")
    with pytest.raises(RuntimeError, match="^model load failed: nuvro-agents-tts-runtime-moss: HTTP client"):
        arun(lambda: moss.synthesize(tts.sfx_request("boom")))


def test_local_constructor_arguments():
    tts.tts_moss(model_variant="ttsd", endpoint="http://10.0.0.1:9/", default_voice="v", bearer_token="t")
    tts.tts_piper([{"id": "a", "onnx_path": "b", "config_path": "c", "language": None, "other": 1}],
                  length_scale=1, noise_scale=None, use_gpu=True)
    tts.tts_kokoro("m", "v", default_voice=None, speed=1)
    cases = [
        (lambda: tts.tts_moss(model_variant="TTSD"), ValueError, "unknown model_variant: TTSD"),
        (lambda: tts.tts_moss(endpoint="not a url"), ValueError, "bad endpoint: "),
        (lambda: tts.tts_xtts(endpoint="/relative"), ValueError, "bad endpoint: "),
        (lambda: tts.tts_piper("voices"), TypeError, "argument 'voices': Can't extract `str` to `Vec`"),
        (lambda: tts.tts_piper([3]), TypeError, "argument 'voices': 'int' object cannot be converted to 'PyDict'"),
        (lambda: tts.tts_piper([{"id": 1, "onnx_path": "b", "config_path": "c"}]), TypeError,
         "'int' object cannot be converted to 'PyString'"),
        (lambda: tts.tts_piper([{"id": "a", "onnx_path": "b"}]), KeyError, "'config_path'"),
        (lambda: tts.tts_kokoro("m"), TypeError, "missing"),
        (lambda: tts.tts_elevenlabs("k", agent_id=3), TypeError, "argument 'agent_id': "),
        (lambda: tts.tts_gemini_live("k", instructions=3), TypeError, "argument 'instructions': "),
        (lambda: tts.tts_openai_realtime(3), TypeError, "argument 'api_key': "),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert str(info.value).startswith(text) or text in str(info.value), str(info.value)


def test_speak_tool_and_skills(monkeypatch, tmp_path):
    e = tts.mock_tts()
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    d = tts.speak_tool(e, {"any": "options"})
    assert (d.id, d.name) == ("tts.speak", "speak_text")
    assert repr(tts.speak_tool(e).schema()) == repr(d.schema())
    assert list(tmp_path.iterdir()) == []
    speak = tts.voice_speak_skill(e)
    assert (speak.id, speak.name, speak.priority, speak.tool_overlay) == ("voice_speak", "Speak reply", 5, ["tts.speak"])
    response = tts.voice_response_skill(stt.mock_speech_to_text(), e)
    assert response.tool_overlay == ["tts.speak", "stt.transcribe"]
    assert "short \u2014 they" in response.instruction_fragment
    with pytest.raises(TypeError, match="^argument 'tts_handle': 'int' object cannot be converted to 'TextToSpeech'$"):
        tts.speak_tool(3)
    with pytest.raises(TypeError, match="^argument 'stt': 'int' object cannot be converted to 'SpeechToText'$"):
        tts.voice_response_skill(3, e)


def test_speak_writes_a_wav_file_that_reads_back(arun, tmp_path):
    out = arun(lambda: tts._test_speak(tts.mock_tts(), {"text": "hi", "voice": None}, str(tmp_path)))
    assert out["backend"] == 'Custom("mock")' and out["voice"] == "default" and out["format"] == "pcm_16000_1"
    with wave.open(out["path"]) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes()) == (1, 16000, 2, 1600)
    with pytest.raises(RuntimeError, match="^tool invocation failed: speak_text: bad args: missing field `text`$"):
        arun(lambda: tts._test_speak(tts.mock_tts(), {"voice": "alpha"}, str(tmp_path)))
    with pytest.raises(RuntimeError, match="^tool invocation failed: speak_text: write: No such file or directory$"):
        arun(lambda: tts._test_speak(tts.mock_tts(), ["hi", "beta"], str(tmp_path / "gone")))
    with pytest.raises(RuntimeError, match="^tool invocation failed: speak_text: capability not supported by backend: "
                                           "dialogue_multispeaker$|model load failed"):
        arun(lambda: tts._test_speak(tts.tts_xtts(), {"text": "x"}, str(tmp_path)))
    assert len(list(tmp_path.iterdir())) == 1


@pytest.mark.parametrize("samples,rate,channels", [([], 16000, 1), ([0.5, -0.5, 1.5, float("nan")], 8000, 1),
                                                   ([0.25, -0.25], 44100, 2), ([], 0, 0)])
def test_write_wav_reads_back(samples, rate, channels):
    data = tts._test_write_wav(samples, rate, channels)
    with wave.open(io.BytesIO(data)) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (max(channels, 1), max(rate, 1), 2)
        frames = w.readframes(w.getnframes())
    expected = [max(-1.0, min(1.0, s)) if s == s else 0.0 for s in samples]
    assert list(memoryview(frames).cast("h")) == [int(s * 32767.0) for s in expected]


def test_write_wav_three_channels_and_errors():
    data = tts._test_write_wav([0.0] * 6, 16000, 3)
    assert len(data) == 80 and data[20:22] == b"\xfe\xff" and int.from_bytes(data[40:44], "little") == 0x7
    with pytest.raises(RuntimeError, match="^internal: wav finalize: The number of samples written is not a multiple"):
        tts._test_write_wav([0.0] * 3, 16000, 2)


def test_no_construction_warning_below_the_log_filter(run_fresh):
    r = run_fresh("import os\nos.environ['NUVRO_LOG'] = 'error'\n"
                  "from nuvro_agents._native import tts\n"
                  "for e in (tts.tts_kokoro('a', 'b'), tts.tts_piper(), tts.tts_moss(), tts.tts_xtts()):\n"
                  "    print(e.backend_kind())\n")
    assert r.stdout.split() == ["kokoro", "piper", "moss_tts", "xtts_v2"]
    assert "WARN" not in r.stderr

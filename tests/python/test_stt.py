"""The `stt` submodule: audio inputs, engines, transcripts, events and streaming sessions."""

import asyncio
import json

import numpy
import pytest

from nuvro_agents._native import stt, skill, tool

CONSUMED = "StreamingSession was consumed (e.g. by VoiceSession.open)"


def probe():
    return stt._test_probe_speech_to_text()


def seen_by(engine, input, **options):
    """What the probe engine received, as a dict."""
    async def go():
        return (await engine.transcribe(input, **options)).text
    return json.loads(asyncio.run(go()))


# ---- assembly --------------------------------------------------------------------------------

def test_classes_then_functions_in_order():
    assert stt.__all__ == [
        "Capabilities", "AudioInput", "Transcript", "StreamEvent", "StreamingSession", "StreamEventIter",
        "SpeechToText", "audio_file", "audio_bytes", "audio_pcm", "mock_speech_to_text", "stt_openai",
        "stt_deepgram", "stt_assemblyai", "stt_whisper", "transcribe_tool", "voice_input_skill"]


@pytest.mark.parametrize("fn, signature", [
    (stt.audio_file, "(path)"),
    (stt.audio_bytes, "(data, format)"),
    (stt.audio_pcm, "(samples, sample_rate, channels)"),
    (stt.mock_speech_to_text, "(text=None, language=None)"),
    (stt.stt_openai, "(api_key, *, model=None, organization=None, language=None)"),
    (stt.stt_deepgram, "(api_key, *, model=None, language=None)"),
    (stt.stt_assemblyai, "(api_key, *, model=None, language=None, speaker_labels=False)"),
    (stt.stt_whisper, "(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)"),
    (stt.transcribe_tool, "(stt_handle, options=None)"),
    (stt.voice_input_skill, "(stt_handle)"),
    (stt.SpeechToText.transcribe, "($self, input, *, language=None, model=None, diarize=False, punctuation=True, "
                                  "profanity_filter=False, keywords=None, initial_prompt=None, extra=None)"),
    (stt.SpeechToText.open_stream, "($self, *, format=None, language=None, diarize=False, model=None, extra=None)"),
    (stt.StreamingSession.push_audio, "($self, data)"),
    (stt.Transcript.to_dict, "($self)"),
])
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature


def test_docstrings():
    assert stt.audio_file.__doc__ == "`audio_file(path)` \u2014 wrap a path on disk as an `AudioInput`."
    assert stt.audio_bytes.__doc__ == (
        '`audio_bytes(data, format)` \u2014 wrap an in-memory buffer.\n`format` is one of `"wav"`, `"mp3"`, '
        '`"flac"`, `"ogg"`, `"opus"`,\n`"webm"`, `"mp4"`/`"m4a"`, `"aac"`.')
    assert stt.audio_pcm.__doc__ == ("`audio_pcm(samples, sample_rate, channels)` \u2014 wrap an\n"
                                     "already-decoded f32 PCM buffer (mono or interleaved).")
    assert stt.mock_speech_to_text.__doc__ == ('`mock_speech_to_text(text=None, language="en")` \u2014 deterministic\n'
                                               "in-process backend used by tests.")
    assert stt.stt_openai.__doc__.endswith('`api_key` accepts a literal key, `"env:VARNAME"`, or `"file:/path"`.')
    assert stt.StreamingSession.events.__doc__ == ("Open an async iterator over events. Each `__anext__` pulls one\n"
                                                   "`StreamEvent` from the underlying session's stream.")
    assert stt.SpeechToText.transcribe.__doc__ == "`transcribe(input, language=None, model=None, diarize=False, ...)`."
    for cls in (stt.Transcript, stt.StreamEvent, stt.Capabilities, stt.AudioInput, stt.SpeechToText):
        with pytest.raises(TypeError, match="^No constructor defined for"):
            cls()


# ---- audio inputs and argument rules ---------------------------------------------------------

@pytest.mark.parametrize("name, kind", [("wav", "wav"), ("WAV", "wav"), ("Wav", "wav"), ("m4a", "mp4"),
                                        ("MP4", "mp4"), ("aac", "aac"), ("Opus", "opus"), ("webm", "webm"),
                                        ("flac", "flac"), ("ogg", "ogg"), ("mp3", "mp3")])
def test_audio_bytes_format_names(name, kind):
    assert seen_by(probe(), stt.audio_bytes(b"abc", name))["input"] == {"bytes": 3, "format": kind}


class Bytes(bytes):
    pass


@pytest.mark.parametrize("data, format, error, text", [
    (b"", "pcm", ValueError, 'unknown audio format "pcm"'),
    (b"", "MuLaw", ValueError, 'unknown audio format "mulaw"'),
    (b"", "\u00c9x", ValueError, 'unknown audio format "\u00c9x"'),
    (bytearray(b"x"), 5, TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    (memoryview(b"x"), "wav", TypeError, "argument 'data'"),
    (b"x", 5, TypeError, "argument 'format': 'int' object cannot be converted to 'PyString'"),
])
def test_audio_bytes_refusals(data, format, error, text):
    with pytest.raises(error) as e:
        stt.audio_bytes(data, format)
    assert str(e.value).startswith(text) and (error is TypeError or str(e.value) == text)


def test_audio_bytes_takes_bytes_subclasses_and_pcm_any_rate():
    assert seen_by(probe(), stt.audio_bytes(Bytes(b"ab"), "wav"))["input"]["bytes"] == 2
    assert seen_by(probe(), stt.audio_pcm([], 0, 0))["input"] == {"samples": [], "rate": 0, "channels": 0}
    assert seen_by(probe(), stt.audio_pcm((0.5, 1), 8000, 2))["input"]["samples"] == [0.5, 1.0]


@pytest.mark.parametrize("call, error, text", [
    (lambda: stt.audio_pcm("abc", 1, 1), TypeError, "argument 'samples'"),
    (lambda: stt.audio_pcm([], 2 ** 32, 1), OverflowError, ""),
    (lambda: stt.audio_pcm([], 1, 2 ** 16), OverflowError, ""),
    (lambda: stt.audio_pcm([], -1, 1), OverflowError, ""),
    (lambda: stt.audio_file(5), TypeError, "argument 'path'"),
    (lambda: stt.mock_speech_to_text(5), TypeError, "argument 'text'"),
    (lambda: stt.transcribe_tool("x"), TypeError, "argument 'stt_handle'"),
    (lambda: stt.stt_whisper("/m", n_threads=2 ** 16), OverflowError, ""),
    (lambda: stt.stt_assemblyai("k", speaker_labels=None), TypeError, "argument 'speaker_labels'"),
    (lambda: stt.stt_openai(None), TypeError, "argument 'api_key'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error, match="^" + text):
        call()


# ---- records -----------------------------------------------------------------------------------

def transcript(engine, input=None, **options):
    async def go():
        return await engine.transcribe(input or stt.audio_bytes(b"0123456789", "wav"), **options)
    return asyncio.run(go())


def test_transcript_attributes_and_dict():
    t = transcript(stt.mock_speech_to_text())
    assert (t.text, t.language, t.duration_secs, t.backend, t.model_id, t.cost_usd) == \
        ("mock transcript (10 bytes)", "en", 0.5, "mock", "mock-stt-1", None)
    assert t.segments == [{"confidence": None, "end_ms": 500, "speaker": None, "start_ms": 0,
                           "text": "mock transcript (10 bytes)", "words": []}]
    t.segments.append(1)
    assert t.segments is not t.segments and len(t.segments) == 1
    d = t.to_dict()
    assert list(d) == sorted(d) and d["segments"] == t.segments and d["backend"] == "mock"


@pytest.mark.parametrize("text, shown", [
    (None, '"mock transcript (10 bytes)"'),
    ("x" * 60, '"' + "x" * 40 + '"'),
    ("\u00e9" * 45, '"' + "\u00e9" * 40 + '"'),
    ('say "hi"\n', '"say \\"hi\\"\\n"'),
])
def test_transcript_repr(text, shown):
    t = transcript(stt.mock_speech_to_text(text))
    assert repr(t) == f'Transcript(backend="mock", lang=Some("en"), secs=0.50, text={shown})'


def test_language_defaults_and_capabilities():
    assert transcript(stt.mock_speech_to_text(language=None)).language == "en"
    assert transcript(stt.mock_speech_to_text(language="fr")).language == "fr"
    assert transcript(stt.mock_speech_to_text(language="fr"), language="de").language == "de"
    e = stt.mock_speech_to_text()
    assert (e.backend_kind(), e.transport_kind()) == ("mock", "local_model")
    assert (probe().backend_kind(), probe().transport_kind()) == ("probe", "websocket")
    c = e.capabilities()
    assert repr(c) == "Capabilities(batch=true, streaming=true, mic=true, diarization=SpeakerCount)"
    assert (c.batch, c.streaming_push, c.realtime_microphone, c.diarization, c.word_timestamps,
            c.language_detection, c.requires_network, c.partial_results, c.vad_endpointing,
            c.cost_per_audio_min_usd, c.max_audio_secs, c.min_chunk_ms) == \
        (True, True, True, "speaker_count", True, True, False, True, True, 0.0, None, 20)
    d = c.to_dict()
    assert len(d) == 21 and list(d) == sorted(d)
    assert d["languages"] == {"kind": "all"} and d["max_audio_secs"] is None and d["real_time_factor"] == 0.0
    assert d["supported_audio_formats"] == [{"kind": "wav"}, {"kind": "mp3"}, {"kind": "flac"}, {"kind": "ogg"}]


def test_tool_descriptor_and_skill():
    e = stt.mock_speech_to_text()
    d = stt.transcribe_tool(e)
    assert type(d) is tool.ToolDescriptor
    assert (d.id, d.name) == ("stt.transcribe", "transcribe_audio")
    def shown(x):
        return (x.id, x.name, x.description, repr(x))
    assert shown(stt.transcribe_tool(e, {"anything": 1})) == shown(d) == shown(stt.transcribe_tool(e, None))
    assert d.description == "Transcribe an audio file to text. Returns {text, language, segments}."
    s = stt.voice_input_skill(e)
    assert type(s) is skill.Skill
    assert (s.id, s.name, s.priority, s.tool_overlay) == ("voice_input", "Voice input", 6, ["stt.transcribe"])


# ---- transcribe --------------------------------------------------------------------------------

def test_transcribe_options_reach_the_engine():
    e = probe()
    audio = stt.audio_bytes(b"abcd", "flac")
    defaults = seen_by(e, audio)
    assert defaults == {"input": {"bytes": 4, "format": "flac"}, "language": None, "model": None, "diarize": False,
                        "punctuation": True, "profanity_filter": False, "keywords": [], "initial_prompt": None,
                        "extra": None}
    given = seen_by(e, audio, language="de", model="m", diarize=numpy.bool_(True), punctuation=False,
                    profanity_filter=True, keywords=("a", "b"), initial_prompt="p", extra={"k": [1, None]})
    assert given == {"input": {"bytes": 4, "format": "flac"}, "language": "de", "model": "m", "diarize": True,
                     "punctuation": False, "profanity_filter": True, "keywords": ["a", "b"], "initial_prompt": "p",
                     "extra": {"k": [1, None]}}


@pytest.mark.parametrize("options, error, text", [
    ({"keywords": "ab"}, TypeError, "argument 'keywords'"),
    ({"diarize": None}, TypeError, "argument 'diarize'"),
    ({"punctuation": 1}, TypeError, "argument 'punctuation'"),
    ({"language": 5}, TypeError, "argument 'language'"),
    ({"extra": {1j}}, TypeError, "Object of type set is not JSON serializable"),
])
def test_transcribe_refuses_before_anything_starts(arun, options, error, text):
    e = probe()

    async def go():
        with pytest.raises(error, match="^" + text):
            e.transcribe(stt.audio_bytes(b"", "wav"), **options)
    arun(go())


def test_transcribe_without_a_loop_starts_nothing():
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe().transcribe(stt.audio_bytes(b"", "wav"))


def test_engine_errors_are_runtime_errors_with_the_display_text(arun, tmp_path):
    async def go():
        with pytest.raises(RuntimeError) as e:
            await stt.mock_speech_to_text().transcribe(stt.audio_file(tmp_path / "missing.wav"))
        assert e.value.args == (f"io: {tmp_path / 'missing.wav'}: No such file or directory",)
        audio = tmp_path / "a.wav"
        audio.write_bytes(b"x" * 44)
        t = await stt.mock_speech_to_text().transcribe(stt.audio_file(audio))
        assert t.text == "mock transcript (44 bytes)"
    arun(go())


# ---- streaming ---------------------------------------------------------------------------------

@pytest.mark.parametrize("options, seen", [
    ({}, {"format": None, "language": None, "diarize": False, "model": None, "extra": None}),
    ({"format": "WAV", "language": "en", "diarize": True, "model": "m", "extra": [1]},
     {"format": "wav", "language": "en", "diarize": True, "model": "m", "extra": [1]}),
    ({"format": "m4a"}, {"format": "mp4", "language": None, "diarize": False, "model": None, "extra": None}),
])
def test_open_stream_options_reach_the_engine(arun, options, seen):
    async def go():
        s = await probe().open_stream(**options)
        first = await s.events().__anext__()
        assert repr(first) == "StreamEvent.Metadata(...)" and first.kind == "metadata"
        d = first.to_dict()
        assert d.pop("kind") == "metadata" and d == seen
    arun(go())


@pytest.mark.parametrize("options, error, text", [
    ({"format": "pcm"}, ValueError, '^unknown audio format "pcm"$'),
    ({"format": 5}, TypeError, "^argument 'format'"),
    ({"format": "bogus", "language": 5}, TypeError, "^argument 'language'"),
    ({"format": "bogus", "diarize": None}, TypeError, "^argument 'diarize'"),
    ({"format": "bogus", "extra": {1j}}, ValueError, "^unknown audio format"),
    ({"extra": {1j}}, TypeError, "JSON serializable"),
])
def test_open_stream_refusals_in_order(arun, options, error, text):
    async def go():
        with pytest.raises(error, match=text):
            probe().open_stream(**options)
    arun(go())


def engines():
    return [pytest.param(lambda: stt.mock_speech_to_text("done"), id="mock"),
            pytest.param(probe, id="hands_stream_out_once")]


def texts(events):
    return [e.to_dict().get("text") or e.to_dict().get("segment", {}).get("text") for e in events
            if e.kind != "metadata"]


@pytest.mark.parametrize("make", engines())
def test_push_in_one_task_while_async_for_reads_in_another(arun, make):
    async def go():
        s = await make().open_stream()
        got = []

        async def read():
            async for e in s.events():
                got.append(e)
        reader = asyncio.create_task(read())
        for i in range(1, 21):
            await s.push_audio(b"x" * i)
            # capabilities answers while the reader waits for the next event
            assert s.capabilities().batch
        await s.finish()
        await asyncio.sleep(0.02)
        await s.close()
        await asyncio.wait_for(reader, 5)
        return got
    got = arun(asyncio.wait_for(go(), 10))
    t = texts(got)
    assert t[-1] == "done"
    assert len(t) == 21
    if t[0].startswith("(partial"):
        assert t[:-1] == [f"(partial {n * (n + 1) // 2})" for n in range(1, 21)]
    else:
        assert t[:-1] == [f"chunk {n}" for n in range(1, 21)]


@pytest.mark.parametrize("make", engines())
def test_several_iterators_share_the_stream_each_event_once(arun, make):
    async def go():
        s = await make().open_stream()
        a, b = s.events(), s.events()
        for i in range(6):
            await s.push_audio(b"x")
        await s.finish()
        await s.close()
        got = []
        for it in (a, b, a, b, a, b, a, b, a):
            try:
                got.append(await it.__anext__())
            except StopAsyncIteration as stop:
                assert stop.args == ("",)
                got.append(None)
        return got
    got = arun(asyncio.wait_for(go(), 10))
    events = [e for e in got if e is not None and e.kind != "metadata"]
    assert len(events) == 7 and events[-1].kind == "final"
    assert got[-1] is None


@pytest.mark.parametrize("make", engines())
def test_close_answers_while_a_step_waits_and_ends_it(arun, make):
    async def go():
        s = await make().open_stream()
        it = s.events()
        if make is probe:
            assert (await it.__anext__()).kind == "metadata"
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.02)
        assert not step.done()
        await asyncio.wait_for(s.close(), 2)
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(step, 2)
    arun(asyncio.wait_for(go(), 10))


def test_event_reprs_and_empty_push(arun):
    async def go():
        s = await stt.mock_speech_to_text('say "x"').open_stream()
        await s.push_audio(b"")
        await s.push_audio(Bytes(b"ab"))
        await s.finish()
        await s.close()
        return [e async for e in s.events()]
    events = arun(go())
    assert [repr(e) for e in events] == ['StreamEvent.Partial("(partial 0)")', 'StreamEvent.Partial("(partial 2)")',
                                         'StreamEvent.Final("say \\"x\\"")']
    assert events[2].to_dict()["segment"]["confidence"] == 1.0


def test_speaker_turn_and_utterance_end_events(arun):
    async def go():
        s = await probe().open_stream()
        await s.push_audio(b"turn")
        await s.push_audio(b"end")
        await s.close()
        return [e async for e in s.events()][1:]
    turn, end = arun(go())
    assert (repr(turn), turn.kind) == ("StreamEvent.SpeakerTurn(id=3, at_ms=70)", "speaker_turn")
    assert turn.to_dict() == {"at_ms": 70, "kind": "speaker_turn", "speaker": {"id": 3, "label": "Ann"}}
    assert (repr(end), end.to_dict()) == ("StreamEvent.UtteranceEnd(at_ms=9)", {"at_ms": 9, "kind": "utterance_end"})


def test_push_refusals_and_engine_errors(arun):
    async def go():
        s = await probe().open_stream()
        with pytest.raises(TypeError, match="^argument 'data'"):
            s.push_audio(bytearray(b"x"))
        with pytest.raises(TypeError, match="^argument 'data'"):
            s.push_audio(memoryview(b"x"))
        with pytest.raises(RuntimeError) as e:
            await s.push_audio(b"fail")
        assert e.value.args == ("transport error: probe push failed",)
        it = s.events()
        assert (await it.__anext__()).kind == "metadata"
        await s.push_audio(b"error")
        with pytest.raises(RuntimeError) as e:
            await it.__anext__()
        assert e.value.args == ("backend rejected request (500): probe event failed",)
        await s.push_audio(b"ok")
        assert repr(await it.__anext__()) == 'StreamEvent.Partial("chunk 2")'
    arun(asyncio.wait_for(go(), 10))


def test_two_closes_reach_the_engine(arun):
    e = probe()

    async def go():
        s = await e.open_stream()
        await s.close()
        await s.close()
    arun(go())
    assert stt._test_probe_closes(e) == 2


def test_a_cancelled_push_releases_the_permit(arun):
    async def go():
        s = await stt.mock_speech_to_text().open_stream()
        for _ in range(20):
            p = s.push_audio(b"xx")
            p.cancel()
        await asyncio.wait_for(s.finish(), 2)
        await asyncio.wait_for(s.close(), 2)
        return [e.kind async for e in s.events()]
    kinds = arun(asyncio.wait_for(go(), 10))
    assert kinds[-1] == "final"


def test_calls_not_awaited_reach_the_session_in_the_order_they_were_made(arun):
    async def go():
        s = await stt.mock_speech_to_text().open_stream()
        calls = [s.push_audio(b"x" * (i + 1)) for i in range(40)] + [s.finish()]
        await asyncio.wait_for(asyncio.gather(*calls), 5)
        await s.close()
        return [e.kind async for e in s.events()]
    for _ in range(5):
        kinds = arun(asyncio.wait_for(go(), 10))
        assert kinds == ["partial"] * 40 + ["final"]


@pytest.mark.parametrize("make", engines())
def test_a_consumed_session(arun, make):
    async def go():
        s = await make().open_stream()
        assert await stt._test_consume_session(s) is True
        assert await stt._test_consume_session(s) is False
        for call in (lambda: s.push_audio(b"x"), s.finish, lambda: s.events().__anext__()):
            with pytest.raises(RuntimeError) as e:
                await call()
            assert e.value.args == (CONSUMED,)
        with pytest.raises(RuntimeError, match=r"^StreamingSession was consumed \(e\.g\. by VoiceSession\.open\)$"):
            s.capabilities()
        assert await s.close() is None
        assert type(s.events()) is stt.StreamEventIter
    arun(asyncio.wait_for(go(), 10))

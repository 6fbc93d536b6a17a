"""The stt_harness submodule: specs, harness runs over the mock engine, event streams and
conversations."""
import asyncio
import gc
import io
import struct
import wave

import pytest


from nuvro_agents._native import context, errors, stt, stt_harness as sh

AgentError = errors.AgentError


def pcm(seconds=0.3, rate=16000, channels=1):
    return stt.audio_pcm([0.25] * int(seconds * rate) * channels, rate, channels)


def harness(text="hello there", audio=None, **spec):
    return sh.SttHarness(sh.SttHarnessSpec("h", **spec), stt.mock_speech_to_text(text=text), audio or pcm())


async def until_finished(stream):
    events = []
    while True:
        e = await stream.recv()
        events.append(e)
        if e is None or e["kind"] == "finished":
            return events


async def run_with_events(h):
    stream = h.events()
    conv = await h.run()
    return conv, await until_finished(stream)


def test_module_layout_and_signatures():
    assert sh.__all__ == ["SttHarnessSpec", "SttTurn", "SttConversation", "SttEventStream", "SttHarness",
                          "store_roundtrip"]
    assert sh.SttHarnessSpec.__text_signature__ == '(id, version="0.1.0", diarization="backend", voice_mode="turn_based")'
    assert sh.SttHarness.__text_signature__ == "(spec, backend, audio)"
    assert sh.store_roundtrip.__text_signature__ == "(conversation)"
    assert "InMemoryConversationStore" in sh.store_roundtrip.__doc__
    assert sh.SttConversation.effective_label.__doc__.startswith("The effective display label")
    for cls in ("SttTurn", "SttConversation", "SttEventStream"):
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(sh, cls)()


def test_spec_defaults_names_and_repr():
    s = sh.SttHarnessSpec("a\"b")
    assert (s.id, s.version, s.diarization, s.voice_mode) == ('a"b', "0.1.0", "backend", "turn_based")
    assert repr(s) == 'SttHarnessSpec(id="a\\"b", version="0.1.0", diarization="backend", voice_mode="turn_based")'
    s = sh.SttHarnessSpec("x", version="1.2.3-rc.1+b", diarization="layered_mock", voice_mode="live")
    assert (s.version, s.diarization, s.voice_mode) == ("1.2.3-rc.1+b", "layered", "live")
    assert sh.SttHarnessSpec("x", diarization="off").diarization == "off"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"diarization": "layered"}, ValueError,
     'unknown diarization policy "layered"; expected off|backend|layered_mock'),
    ({"diarization": "Backend"}, ValueError,
     'unknown diarization policy "Backend"; expected off|backend|layered_mock'),
    ({"voice_mode": "LIVE"}, ValueError, 'unknown voice mode "LIVE"; expected live|turn_based'),
    ({"version": None}, TypeError, "argument 'version': "),
    ({"diarization": None}, TypeError, "argument 'diarization': "),
    ({"voice_mode": None}, TypeError, "argument 'voice_mode': "),
])
def test_spec_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        sh.SttHarnessSpec("x", **kwargs)
    assert str(e.value).startswith(text)
    with pytest.raises(TypeError, match="argument 'id': "):
        sh.SttHarnessSpec(None)


def test_malformed_version_raises_the_parser_message():
    with pytest.raises(ValueError) as want:
        context._test_parse_version("1.0")
    with pytest.raises(ValueError) as got:
        sh.SttHarnessSpec("x", version="1.0")
    assert got.value.args == want.value.args


def test_harness_arguments():
    spec, engine, audio = sh.SttHarnessSpec('q"'), stt.mock_speech_to_text(), pcm()
    with pytest.raises(TypeError, match="argument 'audio': .*AudioInput"):
        sh.SttHarness(spec, engine, object())
    with pytest.raises(TypeError, match="argument 'backend'"):
        sh.SttHarness(spec, audio, audio)
    with pytest.raises(TypeError):
        sh.SttHarness(spec, engine)
    # One spec builds several harnesses.
    a, b = sh.SttHarness(spec, engine, audio), sh.SttHarness(spec=spec, backend=engine, audio=audio)
    assert repr(a) == repr(b) == 'SttHarness(id="q\\"")'
    assert repr(a.events()) == "SttEventStream(handle)"


def test_transcript_as_audio_names_audio(arun):
    engine = stt.mock_speech_to_text()
    transcript = arun(lambda: engine.transcribe(pcm()))
    with pytest.raises(TypeError, match="argument 'audio'"):
        sh.SttHarness(sh.SttHarnessSpec("x"), engine, transcript)


def test_turn_based_run_and_conversation(arun):
    conv, events = arun(lambda: run_with_events(harness()))
    assert [e["kind"] for e in events] == ["started", "utterance_committed", "finished"]
    assert events[0] == {"backend": "mock", "diarization": "backend", "kind": "started"}
    turn = events[1]["turn"]
    assert list(turn) == ["confidence", "end_ms", "index", "speaker", "start_ms", "state", "text", "words"]
    assert turn["speaker"] == {"kind": "unknown"} and turn["text"] == "hello there"
    assert list(events[2]) == ["kind", "reason", "total_audio_secs", "turn_count"]
    assert events[2]["reason"] == "stream_end" and events[2]["turn_count"] == 1

    assert conv.id.startswith("h:run-") and len(conv.id) == len("h:run-") + 36
    assert (conv.backend, conv.language, conv.model_id) == ("mock", None, None)
    assert repr(conv) == f'SttConversation(id="{conv.id}", turns=1)'
    [t] = conv.turns
    assert conv.turns[0] is not t
    assert (t.index, t.text, t.state, t.speaker_kind, t.speaker_id, t.confidence) == \
        (0, "hello there", "final", "unknown", None, 1.0)
    assert repr(t) == 'SttTurn(index=0, speaker_id=None, text="hello there")'
    d = conv.to_json()
    assert list(d) == ["backend", "id", "language", "model_id", "speaker_labels", "total_audio_secs", "turns"]
    assert d["turns"] == [turn]
    assert conv.to_turn_input() == {"user": "hello there", "history": []}
    assert conv.speaker_ids() == []
    assert sh.store_roundtrip(conv) == conv.id
    with pytest.raises(TypeError, match="argument 'conversation'"):
        sh.store_roundtrip({"id": "x"})


def test_live_mode_sends_partials_and_layered_warns(arun):
    _, live = arun(lambda: run_with_events(harness(voice_mode="live", diarization="off")))
    partials = [e for e in live if e["kind"] == "partial"]
    assert partials and list(partials[0]) == ["end_ms", "kind", "start_ms", "text"]
    _, turn_based = arun(lambda: run_with_events(harness(diarization="off")))
    assert not [e for e in turn_based if e["kind"] == "partial"]

    conv, layered = arun(lambda: run_with_events(harness(diarization="layered_mock")))
    assert layered[:2] == [
        {"detail": "layered diarization requested, but the backend already diarizes", "kind": "diarization_warning"},
        {"backend": "mock", "diarization": "layered", "kind": "started"}]
    assert conv.turns[0].speaker_kind == "diarized" and conv.speaker_ids() == [0]
    assert layered[2]["turn"]["speaker"] == {"kind": "diarized", "tag": {"id": 0, "label": "speaker_0"}}


def test_second_run_and_failed_run_consume_the_audio(arun):
    h = harness()
    arun(lambda: h.run())
    with pytest.raises(AgentError) as e:
        arun(lambda: h.run())
    assert e.value.args == ("configuration error: audio source already consumed by a previous run()",)

    bad = harness(audio=stt.audio_bytes(b"not audio at all", "wav"))
    stream = bad.events()
    with pytest.raises(AgentError, match="^stt error: audio decode failed: "):
        arun(lambda: bad.run())
    with pytest.raises(AgentError, match="^configuration error: "):
        arun(lambda: bad.run())
    del bad
    gc.collect()
    assert arun(lambda: stream.recv()) is None  # nothing was sent before the failure


def test_file_input_runs(tmp_path, arun):
    path = tmp_path / "a.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % 1600, *([1000] * 1600)))
    conv = arun(lambda: sh.SttHarness(sh.SttHarnessSpec("f"), stt.mock_speech_to_text(text="f"),
                                      stt.audio_file(str(path))).run())
    assert [t.text for t in conv.turns] == ["f"]


def test_recv_ends_only_once_the_harness_is_gone_and_cancel_loses_nothing(arun):
    async def go():
        h = harness()
        stream = h.events()
        waiting = asyncio.ensure_future(stream.recv())
        await asyncio.sleep(0.01)
        waiting.cancel()
        await h.run()
        assert (await stream.recv())["kind"] == "started"
        late = h.events()
        pending = asyncio.ensure_future(late.recv())
        await asyncio.sleep(0.05)
        assert not pending.done()  # the harness lives: the late stream waits
        del h
        gc.collect()
        assert await pending is None
        kinds = []
        while (e := await stream.recv()) is not None:
            kinds.append(e["kind"])
        assert kinds == ["utterance_committed", "finished"]
        assert await stream.recv() is None
    arun(go)


def test_speaker_labels_and_borrows(arun):
    conv = arun(lambda: harness().run())
    assert conv.effective_label(3) == "speaker_3"
    conv.rename_speaker(3, "Ann")
    conv.rename_speaker(speaker_id=10, label="Ten")
    conv.rename_speaker(2, "Two")
    assert conv.effective_label(3) == "Ann"
    assert conv.speaker_labels == {2: "Two", 3: "Ann", 10: "Ten"}
    assert list(conv.to_json()["speaker_labels"]) == ["10", "2", "3"]
    for bad in (256, -1):
        with pytest.raises(OverflowError) as e:
            conv.effective_label(bad)
        assert str(e.value) == "out of range integral type conversion attempted"
    with pytest.raises(TypeError, match="argument 'speaker_id'"):
        conv.effective_label("3")
    with pytest.raises(TypeError):
        conv.rename_speaker(1)

    class Nested:
        def __index__(self):
            conv.rename_speaker(1, "inner")
            return 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        conv.rename_speaker(Nested(), "outer")
    assert 1 not in conv.speaker_labels


def test_cancelled_recvs_around_arriving_events_lose_nothing(arun):
    async def go():
        h = harness(voice_mode="live", diarization="off", audio=pcm(seconds=5))
        stream = h.events()
        running = asyncio.ensure_future(h.run())
        seen, n = [], 0
        while not seen or seen[-1]["kind"] != "finished":
            n += 1
            f = asyncio.ensure_future(stream.recv())
            await asyncio.sleep(0)
            if n % 2:
                f.cancel()
                continue
            seen.append(await f)
        await running
        partials = [int(e["text"].split()[1].rstrip(")")) for e in seen if e["kind"] == "partial"]
        assert partials == [3200 * (i + 1) for i in range(50)]
    arun(go)

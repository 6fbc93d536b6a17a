"""voice_extras: diarization spans, the stock diarizer and voice-activity handles, and the
constructors of engines this build leaves out."""
import math
import threading

import pytest

from nuvro_agents._native import errors, voice_extras as vx


def test_layout_and_signatures():
    assert vx.__all__[:5] == ["DiarizationSpan", "Diarizer", "Vad", "PhonemizedText", "Phonemizer"]
    assert vx.DiarizationSpan.__text_signature__ == "(start_ms, end_ms, speaker_id, confidence=None)"
    for fn, sig in [(vx.mock_diarizer, "(chunk_secs=2.5, n_speakers=2)"), (vx.energy_vad, "(threshold=0.01)"),
                    (vx.silero_vad, "(_model_path, sample_rate=16000, chunk_size=512, threshold=0.5)"),
                    (vx.sherpa_diarizer, "(segmentation_model, embedding_model, num_speakers=None, use_gpu=False)")]:
        assert fn.__text_signature__ == sig
        assert fn.__doc__ is None or fn.__doc__.strip() == ""
    for cls in (vx.Diarizer, vx.Vad):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


@pytest.mark.parametrize("args, text", [
    ((0, 2500, 1, 0.5), "DiarizationSpan(start_ms=0, end_ms=2500, speaker=1, confidence=Some(0.5))"),
    ((1, 2, 3, 1), "DiarizationSpan(start_ms=1, end_ms=2, speaker=3, confidence=Some(1.0))"),
    ((1, 2, 3, 0.1), "DiarizationSpan(start_ms=1, end_ms=2, speaker=3, confidence=Some(0.1))"),
    ((5, 4, 255), "DiarizationSpan(start_ms=5, end_ms=4, speaker=255, confidence=None)"),
])
def test_span_repr_and_fields(args, text):
    s = vx.DiarizationSpan(*args)
    assert repr(s) == text
    assert (s.start_ms, s.end_ms, s.speaker_id) == args[:3]
    if len(args) == 4:
        assert s.confidence == float(__import__("numpy").float32(args[3]))


def test_span_refusals():
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        vx.DiarizationSpan(0, 1, 256)
    with pytest.raises(TypeError, match="argument 'confidence'"):
        vx.DiarizationSpan(0, 1, 2, "x")


def test_mock_diarizer(arun):
    d = vx.mock_diarizer(chunk_secs=1.0, n_speakers=0)
    assert repr(d) == "Diarizer(handle)"
    spans = arun(lambda: d.diarize([0.0] * 32000, 16000))
    assert [(s.start_ms, s.end_ms, s.speaker_id) for s in spans] == [(0, 1000, 0), (1000, 2000, 0)]
    two = arun(lambda: vx.mock_diarizer().diarize([0.0] * 16000 * 3, 8000, channels=2))
    assert [s.speaker_id for s in two] == [0, 1]
    for bad in (math.nan, math.inf, 0.0005):
        with pytest.raises(ValueError, match="chunk_secs"):
            vx.mock_diarizer(chunk_secs=bad)
    with pytest.raises(OverflowError):
        vx.mock_diarizer(n_speakers=256)
    with pytest.raises(TypeError, match="argument 'samples'"):
        d.diarize("abc", 16000)


def test_energy_vad_and_threads():
    v = vx.energy_vad(threshold=0.1)
    assert repr(v) == "Vad(handle)"
    assert v.is_speech([0.5] * 320, 16000) is True
    assert v.is_speech([0.01] * 320, 16000) is False
    assert v.is_speech([], 16000) is False
    with pytest.raises(TypeError, match="argument 'frame'"):
        v.is_speech("loud", 16000)
    results = []

    def work():
        for _ in range(200):
            results.append(v.is_speech([0.5] * 320, 16000))
    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert results == [True] * 400


@pytest.mark.parametrize("call, text", [
    (lambda: vx.silero_vad("m.onnx"),
     "silero_vad requires building nuvro-agents-py-bindings with --features stt-vad-silero"),
    (lambda: vx.sherpa_diarizer("a", "b", num_speakers=3, use_gpu=True),
     "sherpa_diarizer requires building nuvro-agents-py-bindings with --features stt-diarize-sherpa-onnx"),
])
def test_absent_engines_refuse(call, text):
    with pytest.raises(NotImplementedError) as e:
        call()
    assert str(e.value) == text


def test_absent_engines_check_their_arguments_first():
    with pytest.raises(TypeError, match="argument '_model_path'"):
        vx.silero_vad(3)
    with pytest.raises(OverflowError):
        vx.silero_vad("m", chunk_size=-1)
    with pytest.raises(TypeError, match="argument 'use_gpu'"):
        vx.sherpa_diarizer("a", "b", use_gpu="yes")
    with pytest.raises(OverflowError):
        vx.sherpa_diarizer("a", "b", num_speakers=256)

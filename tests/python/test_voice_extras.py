"""voice_extras: diarization spans, the stock diarizer and voice-activity handles, and the
constructors of engines this build leaves out."""
import math
import threading

import pytest

from nuvro_agents._native import errors, voice_extras as vx


def test_layout_and_signatures():
    assert vx.__all__ == ["DiarizationSpan", "Diarizer", "Vad", "PhonemizedText", "Phonemizer", "mock_diarizer",
                          "sherpa_diarizer", "diarizer_from_factory", "energy_vad", "silero_vad",
                          "vad_from_factory", "mock_phonemizer", "phonemizer_from_factory"]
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
    assert from_two_threads(v, [0.5] * 320, 200) == [True] * 400


def from_two_threads(v, frame, n):
    """`n` calls on each of two threads sharing `v`; both must finish (no deadlock)."""
    out = []

    def work():
        for _ in range(n):
            out.append(v.is_speech(frame, 16000))
    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    return out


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


# ---- guests -----------------------------------------------------------------------------------

from nuvro_agents._native import guest  # noqa: E402


class Loud:
    def is_speech(self, frame, rate):
        assert type(frame) is list and type(rate) is int
        return max(frame, default=0.0) > 0.5


class StaticVad:
    @staticmethod
    def is_speech(frame, rate):
        return True


class Returns:
    def __init__(self, value):
        self.value = value

    def is_speech(self, frame, rate):
        return self.value


class Raises:
    def is_speech(self, frame, rate):
        raise ValueError("no")


class AsyncVad:
    async def is_speech(self, frame, rate):
        return True


class Foo:
    pass


def test_vad_guests(empty_registry):
    made = []

    def factory():
        made.append(1)
        return Loud()
    cases = [(Loud(), [0.9], True), (Loud(), [0.1], False), (StaticVad, [0.0], True), (factory, [0.9], True)]
    for target, frame, want in cases:
        guest.register_vad_factory("k", target)
        v = vx.vad_from_factory("k")
        assert v.is_speech(frame, 16000) is want and v.is_speech(frame, 16000) is want
    assert made == [1]
    np = pytest.importorskip("numpy")
    guest.register_vad_factory("k", Returns(np.bool_(True)))
    assert vx.vad_from_factory("k").is_speech([0.0], 8000) is True


@pytest.mark.parametrize("target, text", [
    (Returns(1), "internal: py vad result: TypeError: is_speech() must return bool"),
    (Returns(None), "internal: py vad result: TypeError: is_speech() must return bool"),
    (AsyncVad(), "internal: py vad result: TypeError: is_speech() must return bool"),
    (Raises(), "internal: py vad: ValueError: no"),
    (Foo(), "internal: py vad: AttributeError: 'Foo' object has no attribute 'is_speech'"),
])
def test_vad_guest_failures_raise(empty_registry, target, text):
    guest.register_vad_factory("k", target)
    with pytest.raises(errors.AgentError) as e:
        vx.vad_from_factory("k").is_speech([0.0], 16000)
    assert e.value.args == (text,)


def test_vad_guest_reentry_and_unknown_key(empty_registry):
    holder = {}

    class Again:
        def is_speech(self, frame, rate):
            return holder["v"].is_speech(frame, rate)
    guest.register_vad_factory("k", Again())
    holder["v"] = vx.vad_from_factory("k")
    with pytest.raises(errors.AgentError, match="py vad: RuntimeError: Vad.is_speech called re-entrantly"):
        holder["v"].is_speech([0.0], 16000)
    with pytest.raises(KeyError) as e:
        vx.vad_from_factory("missing")
    assert e.value.args == ('no guest factory registered under ("vad", "missing")',)


def test_two_threads_share_a_guest_vad(empty_registry):
    guest.register_vad_factory("k", Loud())
    assert from_two_threads(vx.vad_from_factory("k"), [0.9], 300) == [True] * 600


class Spans:
    def __init__(self, value):
        self.value = value

    def diarize(self, samples, rate, channels):
        assert type(samples) is list and (rate, channels) == (16000, 1)
        return self.value() if callable(self.value) else self.value


class AsyncSpans:
    async def diarize(self, samples, rate, channels):
        return [(0, 10, 1)]


class AsyncFails:
    async def diarize(self, samples, rate, channels):
        raise ValueError("late")


SHAPE = ("internal: py diarizer result: TypeError: diarize() must return an iterable of DiarizationSpan or "
         "(start_ms, end_ms, speaker_id[, confidence]) tuples")


@pytest.mark.parametrize("target, want", [
    (Spans([(0, 10, 1), (10, 5, 2, 0.5)]), [(0, 10, 1, None), (10, 5, 2, 0.5)]),
    (Spans(lambda: (t for t in [vx.DiarizationSpan(1, 2, 3)])), [(1, 2, 3, None)]),
    (Spans([]), []),
    (AsyncSpans(), [(0, 10, 1, None)]),
    (AsyncFails(), "internal: py diarizer await: internal: await: ValueError: late"),
    (Spans([(0, 10)]), SHAPE),
    (Spans([(0, 10, 256)]), SHAPE),
    (Spans([(0, "a", 1, None)]), SHAPE),
    (Spans(3), "internal: py diarizer result: TypeError: 'int' object is not iterable"),
    (Foo(), "internal: py diarizer: AttributeError: 'Foo' object has no attribute 'diarize'"),
])
def test_diarizer_guests(empty_registry, arun, target, want):
    guest.register_diarizer_factory("d", target)
    d = vx.diarizer_from_factory("d")
    if isinstance(want, str):
        with pytest.raises(errors.AgentError) as e:
            arun(lambda: d.diarize([0.0] * 4, 16000))
        assert e.value.args == (want,)
    else:
        spans = arun(lambda: d.diarize([0.0] * 4, 16000))
        assert [(s.start_ms, s.end_ms, s.speaker_id, s.confidence) for s in spans] == want


# ---- phonemizers ------------------------------------------------------------------------------

def test_phonemized_text_and_mock(arun):
    p = vx.PhonemizedText('a"b', ["a", '"', "b"])
    assert repr(p) == 'PhonemizedText(ipa="a\\"b", tokens=3)'
    assert p.tokens == ["a", '"', "b"] and p.tokens is not p.tokens
    with pytest.raises(TypeError):
        vx.PhonemizedText("ab", "ab")
    m = vx.mock_phonemizer()
    assert repr(m) == "Phonemizer(handle)"
    out = arun(lambda: m.phonemize("h\u00e9 l\u3000o\n"))
    assert (out.ipa, out.tokens) == ("h\u00e9lo", ["h", "\u00e9", "l", "o"])
    with pytest.raises(TypeError, match="argument 'language'"):
        m.phonemize("x", None)


class Phon:
    def __init__(self, value):
        self.value = value

    def phonemize(self, text, language):
        assert (text, language) == ("hi", "en-us")
        return self.value


class AsyncPhon:
    async def phonemize(self, text, language):
        return ("hi", ["h", "i"])


PHON_SHAPE = "internal: py phonemizer result: TypeError: phonemize() must return PhonemizedText, (ipa, tokens), or a dict"


@pytest.mark.parametrize("target, want", [
    (Phon(vx.PhonemizedText("hi", ["h", "i"])), ("hi", ["h", "i"])),
    (Phon(("hi", ["h", "i"])), ("hi", ["h", "i"])),
    (Phon({"ipa": "hi", "tokens": ["h", "i"]}), ("hi", ["h", "i"])),
    (AsyncPhon(), ("hi", ["h", "i"])),
    (Phon(("hi", "hi")), PHON_SHAPE),
    (Phon(("hi", ["h"], 3)), PHON_SHAPE),
    (Phon({"ipa": "hi"}), "internal: py phonemizer result: KeyError: 'tokens'"),
    (Phon(None), PHON_SHAPE),
])
def test_phonemizer_guests(empty_registry, arun, target, want):
    guest.register_phonemizer_factory("p", target)
    p = vx.phonemizer_from_factory("p")
    if isinstance(want, str):
        with pytest.raises(errors.AgentError) as e:
            arun(lambda: p.phonemize("hi"))
        assert e.value.args == (want,)
    else:
        out = arun(lambda: p.phonemize("hi"))
        assert (out.ipa, out.tokens) == want

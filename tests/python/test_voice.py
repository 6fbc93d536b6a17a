"""voice: modes, events and voice sessions over a streaming recognition session."""
import asyncio

import pytest

from nuvro_agents._native import stt, voice

_probe = getattr(stt, "_test_probe_speech_to_text", None)


def test_modes():
    live, tb = voice.VoiceMode.live(), voice.VoiceMode.turn_based(0)
    assert (live.kind, live.silence_ms, repr(live)) == ("live", None, "VoiceMode.Live")
    assert (tb.kind, tb.silence_ms, repr(tb)) == ("turn_based", 0, "VoiceMode.TurnBased(silence_ms=0)")
    assert voice.VoiceMode.turn_based(silence_ms=2**32 - 1).silence_ms == 2**32 - 1
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            voice.VoiceMode.turn_based(bad)
    for bad in (1.5, "3"):
        with pytest.raises(TypeError, match="argument 'silence_ms'"):
            voice.VoiceMode.turn_based(bad)
    for cls in (voice.VoiceMode, voice.VoiceEvent, voice.VoiceSession, voice.VoiceEventIter):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    assert voice.VoiceSession.open.__doc__.startswith("`VoiceSession.open(streaming_session, mode)`")


async def take(it, n):
    return [await it.__anext__() for _ in range(n)]


def test_mock_session_pushed_and_finished_before_open(arun):
    async def go():
        s = await stt.mock_speech_to_text(text="all done").open_stream()
        for _ in range(3):
            await s.push_audio(b"\0" * 100)
        await s.finish()
        v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        with pytest.raises(RuntimeError, match="already consumed"):
            voice.VoiceSession.open(s, voice.VoiceMode.live())
        with pytest.raises(RuntimeError, match="StreamingSession was consumed"):
            await s.finish()
        a, b = v.events(), v.events()
        got = await take(a, 2) + await take(b, 1) + await take(a, 1)
        assert [repr(e) for e in got] == [
            'VoiceEvent.PartialTranscript("(partial 100)")', 'VoiceEvent.PartialTranscript("(partial 200)")',
            'VoiceEvent.PartialTranscript("(partial 300)")', 'VoiceEvent.UserTurn("all done")']
        assert got[0].to_dict() == {"kind": "partial_transcript", "text": "(partial 100)"}
        d = got[3].to_dict()
        assert list(d) == ["kind", "segment", "text"] and d["segment"]["confidence"] == 1.0
        # The mock's stream stays open: a read waits; mode and close still answer at once.
        pending = asyncio.ensure_future(a.__anext__())
        await asyncio.sleep(0.05)
        assert repr(v.mode()) == "VoiceMode.Live"
        assert await v.close() is None and await v.close() is None
        with pytest.raises(StopAsyncIteration):
            await pending
        with pytest.raises(StopAsyncIteration):
            await a.__anext__()
    arun(go)


def test_turn_based_commits_at_the_end(arun):
    async def go():
        s = await stt.mock_speech_to_text().open_stream()
        await s.push_audio(b"\0" * 10)
        await s.push_audio(b"\0" * 10)
        v = voice.VoiceSession.open(s, voice.VoiceMode.turn_based(700))
        await v.close()  # nothing was delivered yet; the pump stops and the channel ends
        seen = [e async for e in v.events()]
        assert all(e.kind in ("user_turn", "interim_word") for e in seen)
    arun(go)


@pytest.mark.skipif(_probe is None, reason="test seams not built")
def test_stream_taken_by_the_iterator_is_handed_over(arun):
    async def go():
        s = await _probe().open_stream()
        await s.push_audio(b"turn")
        await s.push_audio(b"abc")
        it = s.events()
        first = await it.__anext__()
        assert first.kind == "metadata"
        v = voice.VoiceSession.open(s, voice.VoiceMode.live())
        got = await take(v.events(), 2)
        assert [e.to_dict() for e in got] == [{"id": 3, "kind": "speaker_change", "label": "Ann"},
                                               {"kind": "partial_transcript", "text": "chunk 3"}]
        await v.close()
    arun(go)
